#!/usr/bin/env bash
# check-asio-image.sh OBJDUMP DLL DEVICE COMMAND OTHER_DEVICE
# Checks an ASIO driver image as the systems it is for load it: a PE32 DLL
# exporting exactly DllCanUnloadNow, DllGetClassObject, DllRegisterServer and
# DllUnregisterServer by their plain names, importing from KERNEL32, USER32,
# ADVAPI32, WINMM and msvcrt only, none of the functions that Windows 2000 or
# 98 lacks (GetTickCount64, AddVectoredExceptionHandler) and no wide call; carrying its own device name DEVICE and settings command line
# COMMAND and not the other form's (OTHER_DEVICE, and COMMAND with its
# number). Prints each finding and exits 1 when there is one.
set -euo pipefail
source "${BASH_SOURCE%/*}/../../cross/tests/pe_checks.sh"
objdump=$1 image=$2 device=$3 command=$4 other=$5
pe_read "$objdump" "$image"
pe_require_pe32
pe_allow_dlls "kernel32.dll user32.dll advapi32.dll winmm.dll msvcrt.dll"
# The import lines: "<hint> <name>" under each DLL's table.
imports=$(awk '/^[[:space:]]*DLL Name:/ { on = 1; next } on && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_]/ { print $3 }' <<<"$dump")
[[ -n $imports ]] || finding "no imported function found in the dump"
while read -r name; do
  [[ -n $name ]] || continue
  case $name in
    GetTickCount64 | AddVectoredExceptionHandler) finding "imports $name, which the systems it is for lack" ;;
    *W) finding "imports the wide call $name (every call of the driver is an ANSI form or has none)" ;;
  esac
done <<<"$imports"
pe_require_exports "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer"
# The form's own texts, and not the other form's.
text=$(strings -a "$image")
grep -qF "$device" <<<"$text" || finding "does not carry its device name $device"
grep -qF "$command" <<<"$text" || finding "does not carry its settings command line \"$command\""
grep -qF "$other" <<<"$text" && finding "carries the other form's device name $other"
other_number=${other#Tvkd}
other_command="Tvcf$other_number.dat"
grep -qF "$other_command" <<<"$text" && finding "carries the other form's settings program $other_command"
((findings == 0)) || exit 1
echo "$image: PE32, exports $exports; imports from $(tr '\n' ' ' <<<"$dlls")only; $device and \"$command\""
