#!/bin/bash
# `tesk start` interrupted in its first seconds by SIGINT to its whole
# process group, as a terminal's Ctrl-C sends it (QEMU's parent included
# while it daemonizes): afterwards either no VM runs and the PID and port
# files are gone, or the VM runs with both files and answers. Every later
# command behaves accordingly, and a new start boots and runs commands.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
overlay="$state/tesk-dev.qcow2"
P="$HOME/project"
mkdir -p "$P"
echo "from the host" >"$P/note"

for delay in 0.1 0.3 0.6 1 1.5 2.5 4; do
  set -m
  "$TESK_BIN" start >"$HOME/out" 2>"$HOME/err" </dev/null &
  pid=$!
  set +m
  sleep "$delay"
  kill -INT -- -"$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  what="SIGINT after $delay s (status $rc: $(tr '\n' ' ' <"$HOME/err"))"
  if ((rc == 0)); then
    tesk_guest_vm_pid >/dev/null || fail "$what: start succeeded but no VM runs"
    [[ -s "$state/ssh.port" ]] || fail "$what: start succeeded without a port file"
    [[ "$(tesk ssh -c 'echo reached')" == reached ]] || fail "$what: the VM does not answer"
    tesk stop >/dev/null || fail "$what: stop"
  else
    ((rc == 130)) || fail "$what: status"
    # The killed VM is gone (tesk waits for it) and so are its files.
    [[ -z "$(tesk_guest_qemu_pids_with "file=$overlay,")" ]] || fail "$what: a QEMU is left running"
    [[ ! -e "$state/vm.pid" && ! -e "$state/ssh.port" ]] || fail "$what: run-state files left: $(ls "$state")"
    out=$(tesk status) || fail "$what: status failed"
    [[ "$out" == "VM Status: Stopped"* ]] || fail "$what: status says: $out"
    out=$(tesk stop) || fail "$what: stop failed"
  fi
  printf 'NOTE: %s\n' "$what" >&2
done

# Afterwards: a start boots, run reaches the shared directory, stop stops.
tesk_start_retry >/dev/null || fail "start after the interrupted starts"
out=$(tesk status) || fail "status after the start"
[[ "$out" == "VM Status: Running"* ]] || fail "status after the start: $out"
tesk stop >/dev/null || fail "stop before run"
got=$(cd "$P" && tesk run cat note 2>"$HOME/run.err") || fail "run: $(cat "$HOME/run.err")"
[[ "${got##*$'\n'}" == "from the host" ]] || fail "run printed '$got'"
tesk stop >/dev/null || fail "final stop"
[[ -z "$(tesk_guest_qemu_pids_with "file=$overlay,")" ]] || fail "a QEMU is left after the stop"
echo "PASS start-interrupted"
