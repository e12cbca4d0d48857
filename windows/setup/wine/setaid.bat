@echo off
rem The co-installer called directly and through SetupAPI's class installer.
C:\tvkd-test\setaid-test.exe > %TVKD_RESULT% 2>&1
