@echo off
rem The deliverable multimedia driver against the real kernel driver: the
rem unit's INF and the test bus as the kernel's own smoke test sets them up,
rem then the program with its streaming cases (the x86-64 image in the
rem 64-bit prefix), under one wineserver.
reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" /v Debugger /t REG_SZ /d "C:\windows\system32\cmd.exe /c C:\windows\system32\winedbg.exe --auto %%ld %%ld > C:\tvkd-test\crash.txt 2>&1" /f >nul
reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" /v Auto /t REG_SZ /d 1 /f >nul
copy /y C:\tvkd-test\tvkd-unit.inf C:\windows\inf\tvkd-unit.inf >nul
C:\tvkd-test\tvkd-bus-install.exe C:\tvkd-test\tvkdbus.inf > C:\tvkd-test\bus-install.txt 2>&1
C:\tvkd-test\tvmm-driver-smoke.exe stream > %TVKD_RESULT% 2>&1
