#!/bin/bash
# A VM that dies during the readiness wait ends the start at once instead of
# being probed for two minutes, and a probe answered by something else on
# the freed port (another guest) does not count as this VM being ready.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
# The probe fails until $T/foreign exists; then it succeeds, as another
# guest on the same port would.
sshpass_stub '[ "$kind" = probe ] && { [ -e "'"$T"'/foreign" ]; exit; }; exit 0'

for answer in none foreign; do
  kill_fake_vms
  : >"$FAKE_VM_PIDS"
  rm -f "$STATE/vm.pid" "$STATE/ssh.port" "$T/foreign"
  "$TESK_BIN" start >"$T/out" 2>"$T/err" </dev/null &
  starter=$!
  for ((i = 0; i < 100; i++)); do [ -s "$STATE/ssh.port" ] && break; sleep 0.05; done
  [ -s "$STATE/ssh.port" ] || fail "$answer: the start did not reach the readiness wait"
  vm=$(cat "$STATE/vm.pid")
  kill -KILL "$vm"
  [ "$answer" = foreign ] && touch "$T/foreign"
  killed=$SECONDS
  rc=0
  wait "$starter" || rc=$?
  ((SECONDS - killed <= 5)) || fail "$answer: the start went on for $((SECONDS - killed)) s"
  expect_eq "$answer: start status" "$rc" 1
  expect_eq "$answer: start error" "$(cat "$T/err")" \
    "[ERROR] VM started but SSH not available: the VM process ended before SSH became available"
  [ ! -e "$STATE/vm.pid" ] && [ ! -e "$STATE/ssh.port" ] || fail "$answer: run-state files left: $(ls "$STATE")"
  run_tesk status
  expect_contains "$answer: status" "$OUT" "VM Status: Stopped"
done
