#!/bin/bash
# VM start against the real QEMU: its own diagnostics in the error, a port
# held by another program skipped, a VM killed with SIGKILL seen as stopped
# and started again, and ten runs at once on a stopped VM booting it once.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  tail -n 20 "$state/serial.log" >&2 2>/dev/null
  exit 1
}
state="$HOME/.local/state/tesk"

# QEMU refuses a memory size that is not one; what it said is in the error.
err=$(TESK_MEMORY=lots tesk start 2>&1 >/dev/null)
rc=$?
[[ $rc == 1 && "$err" == "[ERROR] failed to start QEMU: exit status 1: "*"-m lots"* ]] \
  || fail "bad memory size: status $rc: $err"

# Port 2222 answers (a listener of ours): the VM gets a later port.
listener_log="$HOME/listener.log"
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 2222))
except OSError as e:
    print("busy", e, flush=True)
    sys.exit(0)
s.listen(8)
print("listening", flush=True)
time.sleep(600)
' >"$listener_log" 2>&1 &
listener=$!
trap 'kill $listener 2>/dev/null; tesk_guest_cleanup' EXIT
for i in $(seq 50); do [[ -s "$listener_log" ]] && break; sleep 0.1; done
# 2222 may already be held by another program; either way it answers.
nc -z localhost 2222 || fail "port 2222 does not answer: $(cat "$listener_log")"
tesk_start_retry >/dev/null || fail "start with port 2222 taken"
port=$(cat "$state/ssh.port")
((port > 2222 && port <= 2321)) || fail "VM got port $port"
[[ "$(tr '\0' ' ' <"/proc/$(tesk_guest_vm_pid)/cmdline")" == *"hostfwd=tcp:127.0.0.1:$port-:22"* ]] \
  || fail "QEMU does not forward port $port"
[[ "$(tesk ssh -c 'echo reached')" == reached ]] || fail "login on port $port"
kill $listener 2>/dev/null

# QEMU killed outright: status reads stopped, start works again.
pid=$(tesk_guest_vm_pid) || fail "no VM process"
kill -KILL "$pid"
for i in $(seq 50); do [[ -e "/proc/$pid" ]] || break; sleep 0.1; done
out=$(tesk status) || fail "status after SIGKILL"
[[ "$out" == "VM Status: Stopped"* ]] || fail "status after SIGKILL: $out"

# Ten runs at once on the stopped VM: one QEMU, ten successful commands.
P="$HOME/project"
mkdir -p "$P"
cd "$P" || fail "cd"
for attempt in 1 2; do
  pids=()
  for i in $(seq 10); do
    tesk run "echo run $i >run-$i.txt" >"$HOME/out.$i" 2>&1 &
    pids+=($!)
  done
  failed=0
  for i in $(seq 10); do wait "${pids[$((i - 1))]}" || failed=$((failed + 1)); done
  booted=$(cat "$HOME"/out.* | grep -c 'VM started with PID')
  # A boot that hung under TCG fails all ten; boot once more.
  if ((failed == 10 && attempt == 1)) && grep -q 'SSH not available' "$HOME"/out.*; then
    sleep 3
    continue
  fi
  break
done
((failed == 0)) || fail "$failed of 10 parallel runs failed: $(cat "$HOME"/out.*)"
((booted == 1)) || fail "$booted runs booted a VM"
for i in $(seq 10); do
  [[ "$(cat "$P/run-$i.txt" 2>/dev/null)" == "run $i" ]] || fail "run $i left no file"
done
qemus=$(pgrep -fc -- "file=$state/tesk-dev.qcow2,")
((qemus == 1)) || fail "$qemus QEMU processes on the overlay"
tesk stop >/dev/null || fail "stop"
echo "PASS start"
