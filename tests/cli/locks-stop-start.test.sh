#!/bin/bash
# stop is serialised with start: a start issued during a stop waits for it,
# and the VM it boots keeps its files; a stop leaves the state files alone
# once they name another VM.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
WAIT_LINE="[INFO] Waiting for another tesk command to finish..."

# wait_until WHAT COMMAND...: runs COMMAND every 20 ms until it succeeds;
# fails the test after 10 s.
wait_until() {
  local what=$1 i
  shift
  for i in $(seq 500); do "$@" && return 0; sleep 0.02; done
  fail "$what did not happen"
}

# A start during a stop: it waits for the stop to finish, and the VM it boots
# keeps its PID and port files. The stop is held, until the start has said
# that it waits, either in the guest flush before SIGTERM (a VM that then
# ends at once) or in a VM that does not end after SIGTERM yet: there the
# start comes while the VM still runs, waits for the stop and then boots,
# instead of calling the VM that is being stopped already running.
# start_during_stop LABEL VARIABLE: VARIABLE (FAKE_FLUSH_GATE or
# FAKE_VM_TERM_GATE) says where the stop is held.
start_during_stop() {
  local label=$1 gate="$T/gate" f
  # A stop still held when the test fails half-way is let go.
  on_exit ": >'$gate'"
  rm -f "$gate" "$gate.begun"
  export "$2=$gate"
  run_tesk start
  expect_eq "$label: first start" "$RC" 0
  "$TESK_BIN" stop >"$T/stop.out" 2>&1 </dev/null &
  stopper=$!
  wait_until "$label: the stop's hold" test -e "$gate.begun"
  "$TESK_BIN" start >"$T/start.out" 2>"$T/start.err" </dev/null &
  starter=$!
  wait_until "$label: the start's notice" grep -qF "$WAIT_LINE" "$T/start.err"
  : >"$gate"
  wait "$stopper" || fail "$label: stop failed: $(cat "$T/stop.out")"
  set +e
  wait "$starter"
  RC=$?
  set -e
  ERR=$(cat "$T/start.err")
  expect_eq "$label: start during stop: status ($ERR)" "$RC" 0
  expect_contains "$label: start during stop: waited" "$ERR" "$WAIT_LINE"
  for f in vm.pid ssh.port; do [ -e "$STATE/$f" ] || fail "$label: $f is gone after the stop"; done
  run_tesk status
  expect_contains "$label: status after start during stop" "$OUT" "VM Status: Running"
  expect_eq "$label: VMs running" "$(fake_vms_alive)" 1
  run_tesk stop
  expect_eq "$label: stop of the new VM" "$OUT" $'[INFO] Stopping VM...\n[INFO] VM stopped successfully\n'
  expect_eq "$label: VMs left after stop" "$(fake_vms_alive)" 0
  unset "$2"
}
start_during_stop "quick VM" FAKE_FLUSH_GATE
start_during_stop "slow VM" FAKE_VM_TERM_GATE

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
