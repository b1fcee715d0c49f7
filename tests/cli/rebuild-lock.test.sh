#!/bin/bash
# A rebuild waits for the VM lock that start holds, and holds it itself until
# it is done, so that a start or another rebuild never works on a half-built
# base image.
source "$(dirname "$0")/lib.sh"
command -v flock >/dev/null || skip "flock is not installed"

"$TESK_SOURCE_DIR/tests/fixtures/flake/variant.sh" "$CONF/flake"
mkdir -p "$STATE"

# Another invocation holds the lock for a while.
flock "$STATE/vm.lock" bash -c 'touch "$0/held"; sleep 1.5; touch "$0/released"' "$T" &
holder=$!
for ((i = 0; i < 100; i++)); do [ -e "$T/held" ] && break; sleep 0.02; done
[ -e "$T/held" ] || fail "the lock holder did not start"

# nix reports whether the lock was free when it ran, and whether the lock is
# held while it runs (a non-blocking attempt must fail).
stub nix '[ -e "'"$T"'/released" ] && echo after-release >>"'"$T"'/order"
          flock -n "'"$STATE"'/vm.lock" true && echo lock-free >>"'"$T"'/order"
          mkdir -p "$4"; [ "$2" = "${2%#default}" ] || printf q >"$4/nixos.qcow2"'
run_tesk rebuild
wait "$holder"
expect_eq "status" "$RC" 0
expect_eq "nix ran only after the lock was released, with the lock held" \
  "$(cat "$T/order")" "after-release
after-release"
expect_contains "finished" "$OUT" "[INFO] Rebuild complete!"
