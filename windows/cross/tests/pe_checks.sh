# The steps the user-mode image checks (check-*-image.sh) share; sourced.
#   pe_read OBJDUMP IMAGE   reads the image's headers into dump, the DLLs it
#                           imports from into dlls (one a line) and its
#                           exported names into exports (sorted, each
#                           followed by a blank); sets findings to 0
#   finding TEXT...         one finding, printed after the image's name
#   pe_require_pe32         a finding unless the image is PE32
#   pe_allow_dlls LIST      a finding for each DLL imported from outside LIST
#                           (blank-separated, any letter case)
#   pe_require_exports LIST a finding unless the exports are exactly LIST
#                           (blank-separated, "" for none, any order)
pe_read() {
  pe_image=$2
  dump=$("$1" -p "$pe_image")
  findings=0
  dlls=$(awk '/^[[:space:]]*DLL Name:/ { print $3 }' <<<"$dump")
  # The export table's name lines: "[ordinal] name".
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' <<<"$dump" | sort | tr '\n' ' ')
}
finding() {
  echo "$pe_image: $*"
  findings=$((findings + 1))
}
pe_require_pe32() {
  grep -Eq '^Magic[[:space:]]+010b' <<<"$dump" || finding "not a PE32 image (Magic is not 010b)"
}
pe_allow_dlls() {
  local dll
  while read -r dll; do
    [[ -n $dll ]] || continue
    [[ " ${1,,} " == *" ${dll,,} "* ]] || finding "imports from $dll"
  done <<<"$dlls"
}
pe_require_exports() {
  local wanted
  wanted=$(tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort | tr '\n' ' ')
  [[ $exports == "$wanted" ]] || finding "exports \"$exports\", not \"$wanted\""
}
