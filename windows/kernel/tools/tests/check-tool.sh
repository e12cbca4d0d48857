#!/usr/bin/env bash
# check-tool.sh TOOL SCRIPT EXPECTED EXIT [ARGS...]: runs TOOL [ARGS...] SCRIPT
# and checks that it prints EXPECTED on standard output and exits with EXIT.
set -uo pipefail
tool=$1 script=$2 expected=$3 exit_expected=$4
shift 4
output=$("$tool" "$@" "$script")
status=$?
if ! diff -u "$expected" <(printf '%s\n' "$output"); then
  echo "check-tool: $script printed other lines than $expected"
  exit 1
fi
if ((status != exit_expected)); then
  echo "check-tool: $script exited $status, not $exit_expected"
  exit 1
fi
