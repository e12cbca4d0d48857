@echo off
rem tvkd-sim.dll under wine: unit 1 from the settings, unit 2 from the script.
set TVKD_SIM_UNITS=1
set TVKD_SIM_REGISTRY=C:\tvkd-test\bridge.reg
set TVKD_SIM_SCRIPT=C:\tvkd-test\bridge-script.tvkd
set TVKD_SIM_LOG=C:\tvkd-test\bridge.log
if exist C:\tvkd-test\bridge.log del C:\tvkd-test\bridge.log
C:\tvkd-test\tvkd-sim-test.exe > %TVKD_RESULT% 2>&1
