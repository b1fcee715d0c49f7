#!/bin/bash
# A command behind a lock that another invocation holds says so once, on
# standard error (so that `v=$(tesk run cat f)` captures the file only), then
# waits for it and does its work: start, stop, run, ssh, reset, rebuild and
# clean, each behind the lock it needs.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
stub nix 'exit 3'
mkdir -p "$CONF/flake"
: >"$CONF/flake/flake.nix"
WAIT_LINE="[INFO] Waiting for another tesk command to finish..."

P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD

# hold LOCK SECONDS: holds the lock file $STATE/LOCK from the background for
# SECONDS; returns once it is held.
hold() {
  mkdir -p "$STATE"
  rm -f "$T/held"
  flock "$STATE/$1" -c "touch '$T/held'; sleep $2" &
  HOLDER=$!
  while [ ! -e "$T/held" ]; do sleep 0.02; done
}

# One notice, then the command's own work, for each command behind the lock
# it needs: lock, command, standard input, expected status, a line of its own
# output that follows the wait.
while IFS='|' read -r lock cmd input want_rc after; do
  hold "$lock" 0.5
  # shellcheck disable=SC2086
  run_tesk_piped "$input" $cmd
  wait "$HOLDER"
  expect_eq "$cmd behind $lock: status ($ERR)" "$RC" "$want_rc"
  expect_eq "$cmd behind $lock: notices" "$(grep -oF "$WAIT_LINE" <<<"$ERR" | wc -l)" 1
  expect_contains "$cmd behind $lock: the notice's line" "$ERR" "$WAIT_LINE
"
  expect_eq "$cmd behind $lock: no notice on stdout" "$(grep -cF "$WAIT_LINE" <<<"$OUT" || true)" 0
  expect_contains "$cmd behind $lock: the work" "$OUT$ERR" "$after"
done <<'EOF'
vm.lock|start||0|VM started successfully
vm.lock|stop||0|VM stopped successfully
workspaces.lock|run true||0|login output
boot.lock|ssh -c true||0|login output
vm.lock|reset||0|Stopping VM...
vm.lock|rebuild||1|Failed to build disk image
vm.lock|clean|y|0|TESK cleaned successfully!
EOF
expect_eq "VMs left running" "$(fake_vms_alive)" 0

