#!/bin/bash
# The VM is recognised by the file its -pidfile argument names, whatever the
# spelling: a VM started with HOME through a symbolic link is running for
# status and stop under the real HOME; a process whose -pidfile names another
# file with the same PID in it is not the VM.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
stub sshpass 'exit 0'

ln -s "$HOME" "$T/home-link"
HOME="$T/home-link" run_tesk start
expect_eq "start through the link ($ERR)" "$RC" 0
expect_contains "QEMU got the linked path" "$(qemu_args)" "$T/home-link/.local/state/tesk/vm.pid"
run_tesk status
expect_contains "status under the real HOME" "$OUT" "VM Status: Running"
run_tesk stop
expect_eq "stop under the real HOME" "$OUT" $'[INFO] Stopping VM...\n[INFO] VM stopped successfully\n'
expect_eq "VMs left" "$(fake_vms_alive)" 0

# A process whose argv holds "-pidfile ARG", started in directory CWD, with its
# PID in PIDFile; status runs in CWD too.
mkdir -p "$STATE" "$T/elsewhere"
: >"$STATE/vm.pid"
ln "$STATE/vm.pid" "$T/hard-link"
while IFS='|' read -r arg cwd want; do
  rm -f "$T/vm.pid.new"
  (cd "$cwd" && setsid -f bash -c 'echo $$ >"$0"; trap "exit 0" TERM; while :; do sleep 0.1; done' \
    "$T/vm.pid.new" -pidfile "$arg" </dev/null >/dev/null 2>&1)
  while [ ! -s "$T/vm.pid.new" ]; do sleep 0.02; done
  pid=$(cat "$T/vm.pid.new")
  on_exit "kill -KILL $pid 2>/dev/null"
  # Written in place, so that the hard link keeps naming the same file.
  cat "$T/vm.pid.new" >"$STATE/vm.pid"
  cp "$STATE/vm.pid" "$T/elsewhere/vm.pid"
  printf '2222' >"$STATE/ssh.port"
  (cd "$cwd" && run_tesk status)
  _read_outputs
  expect_contains "-pidfile $arg from $cwd" "$OUT" "VM Status: $want"
  kill -KILL "$pid"
done <<EOF2
$T/hard-link|$T|Running
$STATE/../tesk/vm.pid|$T|Running
../tesk/vm.pid|$STATE|Running
vm.pid|$STATE|Running
$T/elsewhere/vm.pid|$T|Stopped
elsewhere/vm.pid|$T|Stopped
vm.pid|$T|Stopped
EOF2
