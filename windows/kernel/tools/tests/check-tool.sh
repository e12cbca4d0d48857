#!/usr/bin/env bash
# check-tool.sh TOOL SCRIPT EXPECTED EXIT [ARGS...]: runs TOOL [ARGS...] SCRIPT
# and checks that it prints EXPECTED on standard output and exits with EXIT.
# An argument pair "--registry-out-expected FILE" becomes "--registry-out" to a
# file of its own, which must then read as FILE.
set -uo pipefail
tool=$1 script=$2 expected=$3 exit_expected=$4
shift 4
args=()
registry_expected=
registry_out=
while (($#)); do
  if [[ $1 == --registry-out-expected && $# -ge 2 ]]; then
    registry_expected=$2
    registry_out=$(mktemp)
    args+=(--registry-out "$registry_out")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
output=$("$tool" "${args[@]}" "$script")
status=$?
failed=0
if ! diff -u "$expected" <(printf '%s\n' "$output"); then
  echo "check-tool: $script printed other lines than $expected"
  failed=1
fi
if ((status != exit_expected)); then
  echo "check-tool: $script exited $status, not $exit_expected"
  failed=1
fi
if [[ -n $registry_out ]]; then
  if ! diff -u "$registry_expected" "$registry_out"; then
    echo "check-tool: $script left another registry than $registry_expected"
    failed=1
  fi
  rm -f "$registry_out"
fi
exit $failed
