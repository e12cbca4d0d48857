@echo off
rem The driver streaming on the test bus, set up as for the smoke test: the
rem unit's INF where the Plug and Play manager looks for drivers, the test bus
rem installed (once per prefix) and up, a fresh service key with no saved
rem settings, then the program, under one wineserver (the driver host ends
rem with the last user program).
rem A crashing driver host's backtrace lands in crash.txt, which wine-run prints.
reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" /v Debugger /t REG_SZ /d "C:\windows\system32\cmd.exe /c C:\windows\system32\winedbg.exe --auto %%ld %%ld > C:\tvkd-test\crash.txt 2>&1" /f >nul
reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" /v Auto /t REG_SZ /d 1 /f >nul
copy /y C:\tvkd-test\tvkd-unit.inf C:\windows\inf\tvkd-unit.inf >nul
reg delete HKLM\System\CurrentControlSet\Services\Tvkd7360\Parameters /f >nul 2>&1
C:\tvkd-test\tvkd-bus-install.exe C:\tvkd-test\tvkdbus.inf > %TVKD_RESULT% 2>&1
C:\tvkd-test\kernel-stream.exe >> %TVKD_RESULT% 2>&1
