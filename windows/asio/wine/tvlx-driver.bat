@echo off
rem The ASIO driver object over a scripted unit.
C:\tvkd-test\tvlx-driver-test.exe > %TVKD_RESULT% 2>&1
