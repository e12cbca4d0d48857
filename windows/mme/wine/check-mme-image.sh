#!/usr/bin/env bash
# check-mme-image.sh OBJDUMP DLL
# Checks the multimedia driver as WinMM on Windows 2000/XP loads it: a PE32
# DLL exporting exactly DriverProc, modMessage, midMessage, wodMessage and
# widMessage by their plain names, importing from KERNEL32, USER32, WINMM and
# msvcrt only, with a shared ".SHDATA" section. Prints each finding and exits
# 1 when there is one.
set -euo pipefail
source "${BASH_SOURCE%/*}/../../cross/tests/pe_checks.sh"
objdump=$1 image=$2
pe_read "$objdump" "$image"
pe_require_pe32
pe_allow_dlls "kernel32.dll user32.dll winmm.dll msvcrt.dll"
pe_require_exports "DriverProc midMessage modMessage widMessage wodMessage"
grep -Eq '^Characteristics' <<<"$dump" || finding "no Characteristics line in its headers"
# .SHDATA's flags: objdump -h lists SHARED among them.
flags=$("$objdump" -h "$image" | awk '$2 == ".SHDATA" { getline; print }')
[[ -n $flags ]] || finding "no .SHDATA section"
[[ $flags == *SHARED* ]] || finding ".SHDATA is not shared ($flags)"
((findings == 0)) || exit 1
echo "$image: PE32, exports $exports; imports from $(tr '\n' ' ' <<<"$dlls")only; .SHDATA shared"
