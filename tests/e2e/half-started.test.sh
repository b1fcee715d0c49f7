#!/bin/bash
# Half-started VMs on the real guest: output into a pipe that closes at the
# first line (`| head -1`) never ends start, run or reset half-way; a start
# killed with SIGKILL right after "Waiting for VM to daemonize..." leaves a
# VM that the next commands recover (its port from QEMU's forward rule);
# SIGQUIT during the readiness wait stops the VM as SIGINT does.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
overlay="$state/tesk-dev.qcow2"
P="$HOME/project"
mkdir -p "$P"
echo "from the host" >"$P/note"
cd "$P" || fail "cd"

# up WHAT: the VM runs with both files, status says so, and run reaches it.
up() {
  local out
  out=$(tesk status) || fail "$1: status failed: $out"
  [[ "$out" == "VM Status: Running"*"SSH Port: "* ]] || fail "$1: status says: $out"
  [[ -s "$state/ssh.port" ]] || fail "$1: no port file after status"
  out=$(tesk run cat note 2>"$HOME/err") || fail "$1: run: $(cat "$HOME/err")"
  [[ "$out" == "from the host" ]] || fail "$1: run printed '$out'"
}

# A run that boots, its output cut at the first line.
first=$(tesk run cat note 2>"$HOME/err" | head -1)
[[ "$first" == "[INFO] VM is not running, starting it..." ]] || fail "run | head -1 printed '$first'"
up "after run | head -1"
tesk stop >/dev/null || fail "stop"

# start | head -1: tesk itself ends with status 0.
tesk start 2>"$HOME/err" | head -1 >/dev/null
rc=${PIPESTATUS[0]}
((rc == 0)) || fail "start | head -1: status $rc: $(cat "$HOME/err")"
up "after start | head -1"
tesk stop >/dev/null || fail "stop"

# reset | head -1 deletes the overlay all the same.
[[ -e "$overlay" ]] || fail "no overlay before the reset"
tesk reset 2>"$HOME/err" | head -1 >/dev/null
rc=${PIPESTATUS[0]}
((rc == 0)) || fail "reset | head -1: status $rc: $(cat "$HOME/err")"
[[ ! -e "$overlay" ]] || fail "reset | head -1 left the overlay"
tesk run true >/dev/null 2>&1  # registers the project again (and boots)
tesk stop >/dev/null || fail "stop"

# SIGKILL right after "Waiting for VM to daemonize...".
"$TESK_BIN" start >"$HOME/out" 2>"$HOME/err" </dev/null &
pid=$!
# A loaded machine may take a while to get this far; a kill before the line
# would test nothing, so the wait is long and its end is checked.
for ((i = 0; i < 2400; i++)); do
  grep -q "Waiting for VM to daemonize" "$HOME/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
grep -q "Waiting for VM to daemonize" "$HOME/out" ||
  fail "start never said it waits for the VM: $(cat "$HOME/out" "$HOME/err")"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
for ((i = 0; i < 100; i++)); do [[ -s "$state/vm.pid" ]] && break; sleep 0.1; done
# The start writes the port file within milliseconds of QEMU's PID file, so
# the kill may come just after it: without the port file the state is what
# a kill a moment earlier leaves.
[[ -s "$state/vm.pid" ]] || fail "not half-started: $(ls "$state")"
rm -f "$state/ssh.port"
out=$(tesk start 2>&1)
[[ "$out" == *"[ERROR] VM is already running" ]] || fail "start beside the half-started VM: $out"
# The guest boots on its own; the login waits for it (ssh's connect limit).
for ((i = 0; i < 120; i++)); do
  tesk ssh -c true >/dev/null 2>&1 && break
  sleep 1
done
up "after the killed start"
tesk stop >/dev/null || fail "stop"

# SIGQUIT during the readiness wait.
"$TESK_BIN" start >"$HOME/out" 2>"$HOME/err" </dev/null &
pid=$!
for ((i = 0; i < 2400; i++)); do
  grep -q "VM started with PID" "$HOME/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
grep -q "VM started with PID" "$HOME/out" ||
  fail "start never said the VM started: $(cat "$HOME/out" "$HOME/err")"
kill -QUIT "$pid"
wait "$pid"
rc=$?
((rc == 131)) || fail "SIGQUIT: status $rc: $(cat "$HOME/err")"
grep -q "start interrupted (quit): the VM was stopped" "$HOME/err" || fail "SIGQUIT: $(cat "$HOME/err")"
[[ -z "$(tesk_guest_qemu_pids_with "file=$overlay,")" ]] || fail "SIGQUIT: a QEMU is left"
[[ ! -e "$state/vm.pid" && ! -e "$state/ssh.port" ]] || fail "SIGQUIT: files left: $(ls "$state")"
echo "PASS half-started"
