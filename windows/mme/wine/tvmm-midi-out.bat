@echo off
rem The multimedia driver's MIDI-out device over a scripted unit.
C:\tvkd-test\tvmm-midi-out-test.exe > %TVKD_RESULT% 2>&1
