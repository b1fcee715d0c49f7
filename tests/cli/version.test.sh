#!/bin/bash
# --version prints one line and exits 0; only the top-level command has it.
source "$(dirname "$0")/lib.sh"

for args in --version -v "-v --version" "--version=true"; do
  # shellcheck disable=SC2086
  run_tesk $args
  expect_eq "tesk $args stdout" "$OUT" $'tesk version 0.1.0-dev\n'
  expect_eq "tesk $args stderr" "$ERR" ""
  expect_eq "tesk $args status" "$RC" 0
done

start_usage=$'Usage:\n  tesk start [flags]\n\nFlags:\n  -h, --help   help for start\n'
run_tesk start --version
expect_eq "start --version stdout" "$OUT" ""
expect_eq "start --version stderr" "$ERR" \
  $'Error: unknown flag: --version\n'"$start_usage"$'\nunknown flag: --version\n'
expect_eq "start --version status" "$RC" 1

run_tesk start -v
expect_eq "start -v stdout" "$OUT" ""
expect_eq "start -v stderr" "$ERR" \
  $'Error: unknown shorthand flag: \'v\' in -v\n'"$start_usage"$'\nunknown shorthand flag: \'v\' in -v\n'
expect_eq "start -v status" "$RC" 1
