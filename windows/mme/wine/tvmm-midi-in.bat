@echo off
rem The multimedia driver's MIDI-in device over a scripted unit.
C:\tvkd-test\tvmm-midi-in-test.exe > %TVKD_RESULT% 2>&1
