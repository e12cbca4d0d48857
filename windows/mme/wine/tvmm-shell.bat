@echo off
rem The multimedia driver without a unit, and the setup-file clean-up on
rem files of the prefix's inf folder.
C:\tvkd-test\tvmm-shell-test.exe > %TVKD_RESULT% 2>&1
