#!/bin/bash
# No single lost file leaves a half-started VM that every command refuses.
# An output pipe closed by its reader (`tesk start | head -1`) does not end
# start, run or reset half-way: they finish with both run-state files, or
# with the overlay gone. A VM left without its port file (tesk killed right
# after "Waiting for VM to daemonize...") is recovered by the next command
# from the forward rule on QEMU's command line.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
P="$T/project"
mkdir -p "$P"

# run_closed ARGS...: tesk with standard output a pipe whose reader has gone,
# so that every write to it fails (SIGPIPE, or EPIPE where it is ignored).
# Sets RC and ERR.
run_closed() {
  rm -f "$T/fifo"
  mkfifo "$T/fifo"
  exec 4<>"$T/fifo" 5>"$T/fifo"
  exec 4<&-
  set +e
  (cd "$P" && exec "$TESK_BIN" "$@") >&5 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  exec 5>&-
  ERR=$(cat "$T/stderr")
}

expect_up() {
  local what=$1
  run_tesk status
  expect_eq "$what: status ($ERR)" "$RC" 0
  expect_contains "$what: status" "$OUT" $'VM Status: Running\nPID: '
  expect_contains "$what: status" "$OUT" $'\nSSH Port: 2222\n'
  [ -s "$STATE/vm.pid" ] && [ "$(cat "$STATE/ssh.port" 2>/dev/null)" = 2222 ] \
    || fail "$what: run-state files: $(ls "$STATE"), port file: $(cat "$STATE/ssh.port" 2>&1)"
}

stop_vm() {
  run_tesk stop
  expect_eq "$1: stop ($ERR)" "$RC" 0
  expect_eq "$1: VMs left" "$(fake_vms_alive)" 0
}

# The start's progress lines go nowhere; it finishes all the same.
run_closed start
expect_eq "start into a closed pipe: status ($ERR)" "$RC" 0
expect_eq "start into a closed pipe: error output" "$ERR" ""
expect_up "start into a closed pipe"
stop_vm "start into a closed pipe"

# A run that boots: the VM comes up whole and the login runs (its own output
# then meets the closed pipe as it would in the guest).
rm -f "$CALLS/sshpass"
run_closed run cat file
expect_eq "run into a closed pipe: logins" "$(login_calls)" 1
expect_up "run into a closed pipe"
stop_vm "run into a closed pipe"

# Reset deletes the overlay and the registry although nobody reads its lines.
: >"$STATE/tesk-dev.qcow2"
register_ws "$P"
run_closed reset
expect_eq "reset into a closed pipe: status ($ERR)" "$RC" 0
[ ! -e "$STATE/tesk-dev.qcow2" ] || fail "reset into a closed pipe left the overlay"
[ ! -e "$STATE/workspaces.json" ] || fail "reset into a closed pipe left the registry"

# tesk killed (SIGKILL) between QEMU's launch and the port file: the daemon
# writes its PID file after tesk has gone.
register_ws "$P"
export FAKE_QEMU_MODE=late FAKE_PID_DELAY=1
(cd "$P" && exec "$TESK_BIN" start) >"$T/stdout" 2>"$T/stderr" </dev/null &
pid=$!
for ((i = 0; i < 200; i++)); do
  grep -q "Waiting for VM to daemonize" "$T/stdout" && break
  sleep 0.05
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
unset FAKE_QEMU_MODE FAKE_PID_DELAY
for ((i = 0; i < 100; i++)); do [ -s "$STATE/vm.pid" ] && break; sleep 0.05; done
[ -s "$STATE/vm.pid" ] && [ ! -e "$STATE/ssh.port" ] || fail "not half-started: $(ls "$STATE")"
expect_up "after the killed start"
# start finds it running; run logs in on its port.
rm -f "$STATE/ssh.port"
run_tesk start
expect_eq "start beside the half-started VM" "$ERR" $'[ERROR] VM is already running\n'
[ "$(cat "$STATE/ssh.port")" = 2222 ] || fail "start did not write the port file again"
rm -f "$STATE/ssh.port" "$CALLS/sshpass"
(cd "$P" && run_tesk run true && declare -p RC ERR >"$T/result")
source "$T/result"
expect_eq "run on the half-started VM: $ERR" "$RC" 0
expect_contains "run's login port" "$(call_args sshpass "$(calls sshpass)")" $'-p\n2222\nroot@localhost'
stop_vm "half-started VM"
