#!/usr/bin/env bash
# check-mme-image.sh OBJDUMP DLL
# Checks the multimedia driver as WinMM on Windows 2000/XP loads it: a PE32
# DLL exporting exactly DriverProc, modMessage, midMessage, wodMessage and
# widMessage by their plain names, importing from KERNEL32, USER32, WINMM and
# msvcrt only, with a shared ".SHDATA" section. Prints each finding and exits
# 1 when there is one.
set -euo pipefail
objdump=$1 image=$2
dump=$("$objdump" -p "$image")
findings=0
finding() {
  echo "$image: $*"
  findings=$((findings + 1))
}
grep -Eq '^Magic[[:space:]]+010b' <<<"$dump" || finding "not a PE32 image (Magic is not 010b)"
grep -Eq '^Characteristics.*' <<<"$dump" >/dev/null
dlls=$(awk '/^[[:space:]]*DLL Name:/ { print $3 }' <<<"$dump")
while read -r dll; do
  [[ -n $dll ]] || continue
  case ${dll,,} in
    kernel32.dll | user32.dll | winmm.dll | msvcrt.dll) ;;
    *) finding "imports from $dll" ;;
  esac
done <<<"$dlls"
# The export table's name lines: "[ordinal] name".
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' <<<"$dump" | sort | tr '\n' ' ')
wanted="DriverProc midMessage modMessage widMessage wodMessage "
[[ $exports == "$wanted" ]] || finding "exports \"$exports\", not \"$wanted\""
# .SHDATA's flags: objdump -h lists SHARED among them.
flags=$("$objdump" -h "$image" | awk '$2 == ".SHDATA" { getline; print }')
[[ -n $flags ]] || finding "no .SHDATA section"
[[ $flags == *SHARED* ]] || finding ".SHDATA is not shared ($flags)"
((findings == 0)) || exit 1
echo "$image: PE32, exports $exports; imports from $(tr '\n' ' ' <<<"$dlls")only; .SHDATA shared"
