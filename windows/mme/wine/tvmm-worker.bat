@echo off
rem The multimedia driver's command worker, on its own.
C:\tvkd-test\tvmm-worker-test.exe > %TVKD_RESULT% 2>&1
