#!/usr/bin/env bash
# check-imports.sh OBJDUMP IMAGE WINE_MODULES ACCEPTED [MODULE...]
# Checks an image's import table against the wine that runs it: each DLL it
# imports from must be one of wine's modules in the folder WINE_MODULES (or
# one of the MODULE files, the test's own stand-ins), and export each imported
# name as a routine of its own, not as one of wine's stubs of unimplemented
# routines (whose first call ends the driver host). Names listed in the file ACCEPTED (one a line, the name
# first, then why; # starts a comment) pass as they are, with that reason
# printed.
#
# Prints every finding, with the names, and exits 1 when there is one.
set -euo pipefail
objdump=$1 image=$2 modules=$3 accepted=$4
shift 4
own=("$@")

findings=0
finding() {
  echo "$image: $*"
  findings=$((findings + 1))
}

# One line per imported function: DLL, then name.
imports=$("$objdump" -p "$image" | awk '
  /^[[:space:]]*DLL Name:/ { dll = $3; in_dll = 1; next }
  in_dll && /^[[:space:]]*vma:/ { next }
  in_dll && NF == 0 { in_dll = 0; next }
  in_dll && NF >= 3 { print dll, $3 }
')
[[ -n $imports ]] || {
  echo "$image: no imports read"
  exit 1
}

accepted_names=$(sed -e 's/#.*//' "$accepted" | awk 'NF { print $1 }')

# The file of a module by its name, any case: the test's own first.
module_file() {
  local name=${1,,} file
  for file in "${own[@]+"${own[@]}"}"; do
    [[ $(basename "${file,,}") == "$name" ]] && {
      echo "$file"
      return
    }
  done
  find "$modules" -maxdepth 1 -iname "$1" -print -quit
}

checked=0
for dll in $(awk '{ print $1 }' <<<"$imports" | sort -u); do
  file=$(module_file "$dll")
  if [[ -z $file ]]; then
    finding "imports from $dll, which wine does not have"
    continue
  fi
  exported=$("$objdump" -p "$file" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
    in_table && NF == 0 { in_table = 0 }
    in_table && /\[/ { print $NF }
  ')
  stubs=$(strings -n 6 "$file" | sed -n 's/^_*__wine_stub_//p')
  while read -r name; do
    checked=$((checked + 1))
    if grep -qxF -- "$name" <<<"$accepted_names"; then
      echo "$image: imports $name from $dll, accepted: $(sed -e 's/#.*//' "$accepted" |
        awk -v n="$name" '$1 == n { $1 = ""; sub(/^ /, ""); print; exit }')"
    elif ! grep -qxF -- "$name" <<<"$exported"; then
      finding "imports $name from $dll, which wine's $(basename "$file") does not export"
    elif grep -qxF -- "$name" <<<"$stubs"; then
      finding "imports $name from $dll, which wine does not implement"
    fi
  done < <(awk -v d="$dll" '$1 == d { print $2 }' <<<"$imports")
done

((findings == 0)) || exit 1
echo "$image: $checked imports, none that wine ($modules) lacks"
