#!/usr/bin/env bash
# check-setup-image.sh OBJDUMP IMAGE SUBSYSTEM EXPORTS DLLS
# Checks one image of the setup tools: PE32 with the subsystem number
# SUBSYSTEM (2, the Windows GUI), exporting exactly the names of EXPORTS
# (blank-separated, "" for none) by their plain names, importing only from
# the DLLs of DLLS (blank-separated, any letter case) and never from the
# simulated kernel's tvkd-sim.dll. Prints each finding and exits 1 when there
# is one.
set -euo pipefail
objdump=$1 image=$2 subsystem=$3 wanted_exports=$4 allowed=$5
dump=$("$objdump" -p "$image")
findings=0
finding() {
  echo "$image: $*"
  findings=$((findings + 1))
}
grep -Eq '^Magic[[:space:]]+010b' <<<"$dump" || finding "not a PE32 image (Magic is not 010b)"
actual=$(awk '$1 == "Subsystem" { print $2 + 0 }' <<<"$dump")
[[ $actual == "$subsystem" ]] || finding "subsystem $actual, not $subsystem"
dlls=$(awk '/^[[:space:]]*DLL Name:/ { print $3 }' <<<"$dump")
while read -r dll; do
  [[ -n $dll ]] || continue
  [[ " ${allowed,,} " == *" ${dll,,} "* ]] || finding "imports from $dll"
done <<<"$dlls"
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' <<<"$dump" | sort | tr '\n' ' ')
wanted=$(tr ' ' '\n' <<<"$wanted_exports" | sed '/^$/d' | sort | tr '\n' ' ')
[[ $exports == "$wanted" ]] || finding "exports \"$exports\", not \"$wanted\""
((findings == 0)) || exit 1
echo "$image: PE32, subsystem $actual, exports \"$exports\"; imports from $(tr '\n' ' ' <<<"$dlls")only"
