#!/usr/bin/env bash
# check-setup-image.sh OBJDUMP IMAGE SUBSYSTEM EXPORTS DLLS
# Checks one image of the setup tools: PE32 with the subsystem number
# SUBSYSTEM (2, the Windows GUI), exporting exactly the names of EXPORTS
# (blank-separated, "" for none) by their plain names, importing only from
# the DLLs of DLLS (blank-separated, any letter case) and never from the
# simulated kernel's tvkd-sim.dll. Prints each finding and exits 1 when there
# is one.
set -euo pipefail
source "${BASH_SOURCE%/*}/../../cross/tests/pe_checks.sh"
objdump=$1 image=$2 subsystem=$3 wanted_exports=$4 allowed=$5
pe_read "$objdump" "$image"
pe_require_pe32
actual=$(awk '$1 == "Subsystem" { print $2 + 0 }' <<<"$dump")
[[ $actual == "$subsystem" ]] || finding "subsystem $actual, not $subsystem"
pe_allow_dlls "$allowed"
pe_require_exports "$wanted_exports"
((findings == 0)) || exit 1
echo "$image: PE32, subsystem $actual, exports \"$exports\"; imports from $(tr '\n' ' ' <<<"$dlls")only"
