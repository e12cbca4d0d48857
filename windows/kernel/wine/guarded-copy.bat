@echo off
rem The guarded copy's test program, on its own.
C:\tvkd-test\guarded-copy-test.exe > %TVKD_RESULT% 2>&1
