@echo off
rem The Windows 98/ME driver on the test bus, in a prefix of its own: its
rem unit's INF where the Plug and Play manager looks for drivers, the test bus
rem installed (once per prefix) and up, no settings under the service key, a
rem preloaded BufSize2 under the unit's hardware key (where this driver keeps
rem its settings), then the program, under one wineserver.
rem A crashing driver host's backtrace lands in crash.txt, which wine-run prints.
reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" /v Debugger /t REG_SZ /d "C:\windows\system32\cmd.exe /c C:\windows\system32\winedbg.exe --auto %%ld %%ld > C:\tvkd-test\crash.txt 2>&1" /f >nul
reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" /v Auto /t REG_SZ /d 1 /f >nul
copy /y C:\tvkd-test\tvkd6360-unit.inf C:\windows\inf\tvkd6360-unit.inf >nul
reg delete HKLM\System\CurrentControlSet\Services\Tvkd6360\Parameters /f >nul 2>&1
reg add "HKLM\Enum\USB\VID_7476&PID_0084\Parameters\Common" /v BufSize2 /t REG_DWORD /d 5 /f >nul
C:\tvkd-test\tvkd-bus-install.exe C:\tvkd-test\tvkdbus.inf > %TVKD_RESULT% 2>&1
C:\tvkd-test\tvkd6360-smoke.exe >> %TVKD_RESULT% 2>&1
