@echo off
rem The multimedia driver's scripted runs against the kernel core on simulated
rem units (tvmm7360-sim.dll over tvkd-sim.dll), the deliverable without a unit,
rem and the attach counter.
C:\tvkd-test\mme-run-check.exe shell-units wave-out wave-in midi-out midi-in ship-no-unit counter > %TVKD_RESULT% 2>&1
