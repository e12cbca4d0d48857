@echo off
rem The shipped ASIO drivers from the system folder: registration, and the
rem 2000/XP driver without a unit through COM.
copy /y C:\tvkd-test\Tvlx7360.dll C:\windows\system32\ > nul
copy /y C:\tvkd-test\Tvlx6360.dll C:\windows\system32\ > nul
C:\tvkd-test\tvlx-com-test.exe > %TVKD_RESULT% 2>&1
del C:\windows\system32\Tvlx7360.dll C:\windows\system32\Tvlx6360.dll
