#!/bin/bash
# --version prints one line and exits 0; start does not take it.
source "$(dirname "$0")/lib.sh"

run_tesk --version
expect_eq "version stdout" "$OUT" $'tesk version 0.1.0-dev\n'
expect_eq "version stderr" "$ERR" ""
expect_eq "version status" "$RC" 0
