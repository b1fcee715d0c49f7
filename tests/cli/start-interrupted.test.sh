#!/bin/bash
# A start interrupted in its first seconds (SIGINT to the whole foreground
# group, as a terminal sends it, or SIGTERM/SIGHUP/SIGQUIT to tesk alone) leaves no
# half-started VM: the VM it launched is killed, the PID and port files are
# gone, tesk exits with 128 plus the signal, and every later command works.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
P="$T/project"
mkdir -p "$P"

# live_fake_vms: the stand-in VMs that still run (zombies do not count).
live_fake_vms() {
  local p
  while read -r p; do
    if proc_alive "$p"; then echo "$p"; fi
  done <"$FAKE_VM_PIDS"
}

# wait_for WHAT CONDITION: up to 10 s for a shell condition.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do eval "$2" && return 0; sleep 0.05; done
  fail "$1: timed out waiting for: $2"
}

# moment: signal: target: command: the condition that marks the moment.
#   launch      QEMU's parent is still setting up (it takes 1 s to daemonize)
#   pid-wait    QEMU has exited, its daemon writes the PID file 1.5 s later
#   ready-wait  the VM runs, the guest does not answer the probe yet
cases='launch INT group start [ -s "$CALLS/qemu-launch" ]
pid-wait INT group start grep -q "Waiting for VM to daemonize" "$T/stdout"
ready-wait INT group start [ "$(calls sshpass)" -gt 0 ]
ready-wait TERM tesk start [ "$(calls sshpass)" -gt 0 ]
ready-wait QUIT tesk start [ "$(calls sshpass)" -gt 0 ]
ready-wait HUP group run [ "$(calls sshpass)" -gt 0 ]
pid-wait TERM tesk run grep -q "Waiting for VM to daemonize" "$T/stdout"'
while read -r moment sig target command condition; do
  what="$command, SIG$sig to $target during $moment"
  rm -f "$CALLS"/* "$STATE/vm.pid" "$STATE/ssh.port"
  export FAKE_QEMU_DELAY=0 FAKE_QEMU_MODE=ok FAKE_PROBE_STATUS=1 FAKE_PID_DELAY=0
  case "$moment" in
    launch) FAKE_QEMU_DELAY=1 ;;
    pid-wait) FAKE_QEMU_MODE=late FAKE_PID_DELAY=1.5 ;;
  esac
  args=(start)
  [ "$command" = run ] && args=(run true)
  set -m
  (cd "$P" && exec "$TESK_BIN" "${args[@]}") >"$T/stdout" 2>"$T/stderr" </dev/null &
  pid=$!
  set +m
  wait_for "$what" "$condition"
  if [ "$target" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
  set +e
  wait "$pid"
  rc=$?
  set -e
  expect_eq "$what: status" "$rc" $((128 + $(kill -l "$sig")))
  expect_contains "$what: error" "$(cat "$T/stderr")" "[ERROR] start interrupted ("
  expect_contains "$what: error" "$(cat "$T/stderr")" "): the VM was stopped"
  expect_eq "$what: VMs left running" "$(live_fake_vms)" ""
  [ ! -e "$STATE/vm.pid" ] && [ ! -e "$STATE/ssh.port" ] || fail "$what: run-state files left: $(ls "$STATE")"
  unset FAKE_QEMU_DELAY FAKE_QEMU_MODE FAKE_PROBE_STATUS FAKE_PID_DELAY
  run_tesk status
  expect_eq "$what: status command" "$RC" 0
  expect_contains "$what: status output" "$OUT" "VM Status: Stopped"
  run_tesk stop
  expect_eq "$what: stop" "$RC" 0
done <<<"$cases"

# Afterwards the VM starts, and status, run and stop work as usual.
run_tesk start
expect_eq "start afterwards" "$RC" 0
run_tesk status
expect_contains "status afterwards" "$OUT" "VM Status: Running"
(cd "$P" && run_tesk run true && declare -p RC ERR >"$T/result")
source "$T/result"
expect_eq "run afterwards: $ERR" "$RC" 0
run_tesk stop
expect_eq "stop afterwards" "$RC" 0
expect_eq "VMs left after the stop" "$(live_fake_vms)" ""
