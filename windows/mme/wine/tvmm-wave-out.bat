@echo off
rem The multimedia driver's wave-out device over a scripted unit.
C:\tvkd-test\tvmm-wave-out-test.exe > %TVKD_RESULT% 2>&1
