#!/bin/bash
# A QEMU that never finishes daemonizing (its daemon held up by a device back
# end that accepts and never answers; its parent waiting for it) does not
# hold a start for good: SIGINT to the whole foreground group, or SIGTERM or
# SIGHUP to tesk alone, ends the launch at once with QEMU's parent and its
# daemon killed, no run-state file left and 128 plus the signal; without a
# signal the launch ends at the boot's time limit. Later commands work.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
P="$T/project"
mkdir -p "$P" "$CONF"

# live_fake_vms: the stand-in VMs and hanging QEMU parents that still run.
live_fake_vms() {
  local p
  while read -r p; do
    if proc_alive "$p"; then echo "$p"; fi
  done <"$FAKE_VM_PIDS"
}

# start_tesk ARGS...: tesk in the background, in a process group of its own
# as a shell's job is; sets pid.
start_tesk() {
  set -m
  (cd "$P" && exec "$TESK_BIN" "$@") >"$T/stdout" 2>"$T/stderr" </dev/null &
  pid=$!
  set +m
}

# wait_exit WHAT: waits up to 10 s for tesk ($pid) to end and sets RC to its
# status; a tesk still there is killed, and the test fails.
wait_exit() {
  local i
  for ((i = 0; i < 200; i++)); do proc_alive "$pid" || break; sleep 0.05; done
  if proc_alive "$pid"; then
    kill -KILL "$pid"
    fail "$1: tesk did not end within 10 s"
  fi
  set +e
  wait "$pid"
  RC=$?
  set -e
}

# no_vm_left WHAT: no stand-in process runs and no run-state file is left.
no_vm_left() {
  expect_eq "$1: processes left running" "$(live_fake_vms)" ""
  [ ! -e "$STATE/vm.pid" ] && [ ! -e "$STATE/ssh.port" ] || fail "$1: run-state files left: $(ls "$STATE")"
}

export FAKE_QEMU_MODE=hang
# signal: target: command.
cases='INT group start
TERM tesk run
HUP tesk start'
while read -r sig target command; do
  what="$command, SIG$sig to $target"
  rm -f "$CALLS"/*
  args=(start)
  [ "$command" = run ] && args=(run true)
  start_tesk "${args[@]}"
  for ((i = 0; i < 200; i++)); do [ -s "$STATE/vm.pid" ] && break; sleep 0.05; done
  [ -s "$STATE/vm.pid" ] || fail "$what: the stand-in never wrote the PID file"
  if [ "$target" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
  wait_exit "$what"
  expect_eq "$what: status" "$RC" $((128 + $(kill -l "$sig")))
  expect_eq "$what: error" "$(cat "$T/stderr")" "[ERROR] start interrupted ($(case $sig in INT) echo interrupt ;; TERM) echo terminated ;; HUP) echo hangup ;; esac)): the VM was stopped"
  no_vm_left "$what"
done <<<"$cases"

# Without a signal: cut at the boot's time limit, with one error saying why.
printf '[vm]\nboot_timeout = 1\n' >"$CONF/tesk.toml"
what="start, a launch past its limit"
start_tesk start
wait_exit "$what"
expect_eq "$what: status" "$RC" 1
expect_eq "$what: error" "$(cat "$T/stderr")" "[ERROR] failed to start QEMU: QEMU did not finish setting up the VM within 1s (vm.boot_timeout), and was killed; a device back end that does not answer (a virtiofs daemon) keeps it waiting"
no_vm_left "$what"
rm "$CONF/tesk.toml"

# Afterwards the VM starts and stops as usual.
unset FAKE_QEMU_MODE
run_tesk start
expect_eq "start afterwards: $ERR" "$RC" 0
run_tesk stop
expect_eq "stop afterwards" "$RC" 0
expect_eq "processes left after the stop" "$(live_fake_vms)" ""
