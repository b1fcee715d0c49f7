#!/bin/bash
# A PID file left behind by a VM that ended may name a live process that
# has nothing to do with tesk once the PID is reused. That process is never
# signalled: status reads stopped, stop only clears the run-state files, and
# start and run boot a new VM over the stale files.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD=$P
register_ws "$P"

# bystander NAME ARGS...: a detached process that records every catchable
# signal it gets in $T/NAME.signals; its argv is ARGS. Sets BYSTANDER.
bystander() {
  local name=$1
  shift
  : >"$T/$name.signals"
  setsid -f bash -c '
    for s in HUP INT QUIT USR1 USR2 TERM CONT; do trap "echo $s >>\"$0\"" "$s"; done
    echo $$ >"$0.pid"
    while :; do sleep 0.1; done' "$T/$name.signals" "$@" </dev/null >/dev/null 2>&1
  for ((i = 0; i < 100; i++)); do [ -s "$T/$name.signals.pid" ] && break; sleep 0.05; done
  BYSTANDER=$(cat "$T/$name.signals.pid") || fail "$name did not start"
  on_exit "kill -KILL $BYSTANDER 2>/dev/null"
}

# Two kinds of bystander: an ordinary program, and a VM of another tesk
# user (its argv names a PID file, but not ours).
for kind in plain other-vm; do
  kill_fake_vms
  : >"$FAKE_VM_PIDS"
  case $kind in
    plain) bystander "$kind" editor --file notes.txt ;;
    other-vm) bystander "$kind" qemu-system-x86_64 -daemonize -pidfile "$T/other/.local/state/tesk/vm.pid" ;;
  esac
  mkdir -p "$STATE"
  printf '%s\n' "$BYSTANDER" >"$STATE/vm.pid"
  printf 2299 >"$STATE/ssh.port"
  printf 'stale key\n' >"$STATE/known_hosts"

  run_tesk status
  expect_eq "$kind: status" "$RC" 0
  expect_contains "$kind: status" "$OUT" "VM Status: Stopped"

  started=$SECONDS
  run_tesk stop
  expect_eq "$kind: stop status" "$RC" 0
  expect_eq "$kind: stop output" "$OUT$ERR" "[INFO] VM is not running"$'\n'
  ((SECONDS - started < 5)) || fail "$kind: stop took $((SECONDS - started)) s"

  # start over the stale files: a new VM, its own PID and port.
  printf '%s\n' "$BYSTANDER" >"$STATE/vm.pid"
  run_tesk start
  expect_eq "$kind: start status" "$RC" 0
  new=$(cat "$STATE/vm.pid")
  [ "$new" != "$BYSTANDER" ] || fail "$kind: the PID file still names the bystander"
  expect_eq "$kind: port" "$(cat "$STATE/ssh.port")" 2222
  expect_eq "$kind: known_hosts at launch" "$(head -n 1 "$CALLS/qemu-launch")" known_hosts=absent
  run_tesk run true
  expect_eq "$kind: run status ($ERR)" "$RC" 0
  run_tesk stop
  expect_eq "$kind: stop of the new VM" "$RC" 0
  proc_alive "$BYSTANDER" || fail "$kind: the bystander was killed"
  expect_eq "$kind: signals the bystander got" "$(cat "$T/$kind.signals")" ""
  rm -f "$CALLS/qemu-launch"
done
