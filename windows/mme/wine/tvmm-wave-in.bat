@echo off
rem The multimedia driver's wave-in device over a scripted unit.
C:\tvkd-test\tvmm-wave-in-test.exe > %TVKD_RESULT% 2>&1
