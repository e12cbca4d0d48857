@echo off
rem The driver's smoke test: a fresh service with no saved settings, then the
rem driver started, the program run and the driver stopped under one
rem wineserver (the driver host ends with the last user program).
reg delete HKLM\System\CurrentControlSet\Services\Tvkd7360\Parameters /f >nul 2>&1
sc create Tvkd7360 type= kernel start= demand binPath= C:\windows\system32\drivers\Tvkd7360.sys >nul 2>&1
sc start Tvkd7360
C:\tvkd-test\kernel-smoke.exe > %TVKD_RESULT% 2>&1
sc stop Tvkd7360
