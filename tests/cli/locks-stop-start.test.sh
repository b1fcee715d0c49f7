#!/bin/bash
# stop is serialised with start: a start issued during a stop waits for it,
# and the VM it boots keeps its files; a stop leaves the state files alone
# once they name another VM.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
WAIT_LINE="[INFO] Waiting for another tesk command to finish..."

# A start during a stop: it waits for the stop to finish, and the VM it boots
# keeps its PID and port files.
run_tesk start
expect_eq "first start" "$RC" 0
"$TESK_BIN" stop >"$T/stop.out" 2>&1 </dev/null &
stopper=$!
sleep 0.3
run_tesk start
wait "$stopper" || fail "stop failed: $(cat "$T/stop.out")"
expect_eq "start during stop: status ($ERR)" "$RC" 0
expect_contains "start during stop: waited" "$OUT" "$WAIT_LINE"
for f in vm.pid ssh.port; do [ -e "$STATE/$f" ] || fail "$f is gone after the stop"; done
run_tesk status
expect_contains "status after start during stop" "$OUT" "VM Status: Running"
expect_eq "VMs running" "$(fake_vms_alive)" 1
run_tesk stop
expect_eq "stop of the new VM" "$OUT" $'[INFO] Stopping VM...\n[INFO] VM stopped successfully\n'
expect_eq "VMs left after stop" "$(fake_vms_alive)" 0


# The same with a VM that takes a second to end after SIGTERM: the start
# comes while the VM still runs, waits for the stop and then boots, instead
# of calling the VM that is being stopped already running.
export FAKE_VM_TERM_DELAY=1
run_tesk start
expect_eq "slow VM: first start" "$RC" 0
"$TESK_BIN" stop >"$T/stop.out" 2>&1 </dev/null &
stopper=$!
sleep 0.3
run_tesk start
wait "$stopper" || fail "stop failed: $(cat "$T/stop.out")"
expect_eq "slow VM: start during stop ($ERR)" "$RC" 0
expect_contains "slow VM: start during stop waited" "$OUT" "$WAIT_LINE"
expect_eq "slow VM: VMs running" "$(fake_vms_alive)" 1
run_tesk stop
expect_eq "slow VM: VMs left after stop" "$(fake_vms_alive)" 0
unset FAKE_VM_TERM_DELAY

# A stop whose VM, while ending, hands the PID file to another VM leaves that
# VM's files in place.
mkdir -p "$STATE"
setsid -f bash -c 'echo $$ >"$0"; trap "exit 0" TERM; while :; do sleep 0.1; done' \
  "$T/other.pid" -pidfile "$STATE/vm.pid" </dev/null >/dev/null 2>&1
while [ ! -s "$T/other.pid" ]; do sleep 0.02; done
other=$(cat "$T/other.pid")
on_exit "kill -KILL $other 2>/dev/null"
start_fake_vm "echo $other >'$STATE/vm.pid'"
printf '2299' >"$STATE/ssh.port"
run_tesk stop
expect_eq "hand-over: stop" "$OUT" $'[INFO] Stopping VM...\n[INFO] VM stopped successfully\n'
! fake_vm_alive || fail "hand-over: the stopped VM still runs"
run_tesk status
expect_contains "hand-over: status" "$OUT" "VM Status: Running
PID: $other
SSH Port: 2299"
