#!/bin/bash
# VM start against the real QEMU: its own diagnostics in the error, a port
# held by another program skipped, a port taken between the probe and QEMU's
# launch searched past, a VM killed with SIGKILL seen as stopped
# and started again, and ten runs at once on a stopped VM booting it once.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)

# QEMU refuses a memory size that is not one; what it said is in the error.
err=$(TESK_MEMORY=lots tesk start 2>&1 >/dev/null)
rc=$?
[[ $rc == 1 && "$err" == "[ERROR] failed to start QEMU: exit status 1: "*"-m lots"* ]] \
  || fail "bad memory size: status $rc: $err"

# Two listeners of ours on the two lowest free ports from 2222 up, A and B
# (other VMs on this machine may hold ports below them). A stand-in nc in
# front of the real one says that every port below A is taken and that A is
# free: QEMU then cannot listen on A, and tesk searches again from A + 1,
# where the real nc sees B answer, so the VM gets a port above A other than B.
listener_log="$HOME/listener.log"
python3 -c '
import socket, sys, time
held = []
for p in range(2222, 2322):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        s.close()
        continue
    s.listen(8)
    held.append(s)
    if len(held) == 2:
        break
print(*[s.getsockname()[1] for s in held], flush=True)
time.sleep(600)
' >"$listener_log" 2>&1 &
listener=$!
trap 'kill $listener 2>/dev/null; tesk_guest_cleanup' EXIT
for i in $(seq 50); do [[ -s "$listener_log" ]] && break; sleep 0.1; done
read -r held_a held_b <"$listener_log"
[[ "$held_a" =~ ^[0-9]+$ && "$held_b" =~ ^[0-9]+$ ]] || fail "no two listeners: $(cat "$listener_log")"
nc -z localhost "$held_a" && nc -z localhost "$held_b" || fail "the listeners on $held_a and $held_b do not answer"
mkdir -p "$HOME/bin"
printf '%s\n' '#!/bin/bash' \
  "echo \"\$3\" >>'$HOME/nc.log'" \
  "((\$3 < $held_a)) && exit 0" \
  "((\$3 == $held_a)) && exit 1" \
  "exec '$(command -v nc)' \"\$@\"" >"$HOME/bin/nc"
chmod +x "$HOME/bin/nc"
PATH="$HOME/bin:$PATH" tesk_start_retry >/dev/null || fail "start with port $held_a taken after the probe"
port=$(cat "$state/ssh.port")
((port > held_a && port != held_b && port <= 2321)) || fail "VM got port $port (held: $held_a $held_b)"
# The first search ended at A; the next one began at A + 1.
[[ "$(grep -A1 -x "$held_a" "$HOME/nc.log" | sed -n 2p)" == "$((held_a + 1))" ]] \
  || fail "no new search after $held_a: $(tr '\n' ' ' <"$HOME/nc.log")"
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
