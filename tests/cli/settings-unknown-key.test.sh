#!/bin/bash
# A key of the vm table that no setting reads is one warning on standard
# error, naming the key and the nearest known key, in every command that
# reads the settings; the command goes on as without the key (a misspelt
# network setting leaves the network open, and says so).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
mkdir -p "$CONF"
printf '[vm]\nnetwrok = "none"\nallowed = ["example.com"]\ncpus = 2\nfrobnicate = 1\n' >"$CONF/tesk.toml"
want="[WARN] $CONF/tesk.toml: unknown key \"netwrok\" in the vm table is ignored (did you mean \"network\"?)
[WARN] $CONF/tesk.toml: unknown key \"allowed\" in the vm table is ignored (did you mean \"allow\"?)
[WARN] $CONF/tesk.toml: unknown key \"frobnicate\" in the vm table is ignored"

P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD
run_tesk run true
expect_eq "run status ($ERR)" "$RC" 0
expect_eq "run: the warnings, once each" "$(grep WARN <<<"$ERR" | sort)" "$(sort <<<"$want")"
[[ "$OUT" != *unknown* ]] || fail "a warning on standard output: $OUT"
# The boot went on with the keys it knows, and the open network.
args=$(qemu_args)
grep -qx 2 <<<"$args" || fail "cpus = 2 not applied: $args"
[[ "$args" != *restrict=on* ]] || fail "the misspelt key was applied: $args"

for cmd in status "ssh --command true" stop start; do
  # shellcheck disable=SC2086
  run_tesk $cmd
  expect_eq "$cmd status ($ERR)" "$RC" 0
  expect_eq "$cmd: the warnings, once each" "$(grep WARN <<<"$ERR" | sort)" "$(sort <<<"$want")"
done

# The copy's commands read the settings too: said once, before their own
# answer (no copy of this directory was taken).
for cmd in diff apply discard; do
  run_tesk $cmd
  expect_eq "$cmd: the warnings, once each" "$(grep WARN <<<"$ERR" | sort)" "$(sort <<<"$want")"
done

# Spelt right, and in any letter case, nothing is said.
run_tesk stop
printf '[VM]\nNetwork = "none"\nCPUS = 2\n' >"$CONF/tesk.toml"
run_tesk start
expect_eq "start status ($ERR)" "$RC" 0
[[ "$ERR" != *WARN* ]] || fail "a warning for known keys: $ERR"
[[ "$(qemu_args 3)" == *restrict=on* ]] || fail "network = none not applied: $(qemu_args 3)"
run_tesk stop
