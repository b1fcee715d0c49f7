#!/bin/bash
# stop: nothing to do without a live VM (stale files stay); a running VM is
# sent SIGTERM, waited for, and its run-state files removed.
source "$(dirname "$0")/lib.sh"
# The guest flush before the stop cannot reach a guest here; its failure must
# not matter.
stub sshpass 'exit 255'

run_tesk stop
expect_eq "no VM: stdout" "$OUT" $'[INFO] VM is not running\n'
expect_eq "no VM: stderr" "$ERR" ""
expect_eq "no VM: status" "$RC" 0

# A VM that ended by itself leaves its files; stop leaves them too.
mkdir -p "$STATE"
bash -c 'exit 0' &
dead=$!
wait "$dead"
printf '%s\n' "$dead" >"$STATE/vm.pid"
printf '2222' >"$STATE/ssh.port"
run_tesk stop
expect_eq "stale PID: stdout" "$OUT" $'[INFO] VM is not running\n'
expect_eq "stale PID: status" "$RC" 0
[ -f "$STATE/vm.pid" ] && [ -f "$STATE/ssh.port" ] || fail "stop removed the files of a stopped VM"

# A running VM.
start_fake_vm
printf '2222' >"$STATE/ssh.port"
printf 'key\n' >"$STATE/known_hosts"
: >"$STATE/qmp.sock"
begin=$(date +%s%N)
run_tesk stop
elapsed_ms=$((($(date +%s%N) - begin) / 1000000))
expect_eq "running: stdout" "$OUT" $'[INFO] Stopping VM...\n[INFO] VM stopped successfully\n'
expect_eq "running: stderr" "$ERR" ""
expect_eq "running: status" "$RC" 0
# The VM ends at SIGTERM; the first check comes 20 ms later, not a second.
[ "$elapsed_ms" -lt 1000 ] || fail "stop took ${elapsed_ms} ms for a VM that ended at SIGTERM"
! fake_vm_alive || fail "the VM still runs after stop"
for f in vm.pid ssh.port known_hosts qmp.sock; do
  [ ! -e "$STATE/$f" ] || fail "$f is left after stop"
done

run_tesk status
expect_eq "status after stop" "$OUT" $'VM Status: Stopped\n\nMounted Workspaces:\n  (none)\n'
