#!/bin/bash
# A guest that never accepts the login (the settings hold a wrong password):
# start gives up after its 2-minute wait, kills the daemon and removes the
# PID and port files. Takes a little over 2 minutes.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
mkdir -p "$HOME/.config/tesk"
printf '[vm]\nssh_password = "not-the-password"\n' >"$HOME/.config/tesk/tesk.toml"

tesk start >"$HOME/out" 2>"$HOME/err" &
starter=$!
# Note the daemon's PID while it runs.
pid=""
for i in $(seq 600); do
  pid=$(tesk_guest_vm_pid) && break
  kill -0 $starter 2>/dev/null || break
  sleep 0.1
done
[[ -n "$pid" ]] || fail "no VM process appeared: $(cat "$HOME/err")"
t0=$(date +%s)
wait $starter
rc=$?
elapsed=$(($(date +%s) - t0))
[[ $rc == 1 ]] || fail "start: status $rc"
[[ "$(cat "$HOME/err")" == "[ERROR] VM started but SSH not available: SSH did not become available within 2m0s" ]] \
  || fail "start: $(cat "$HOME/err")"
((elapsed >= 110)) || fail "gave up after $elapsed s"
for i in $(seq 50); do [[ -e "/proc/$pid" ]] || break; sleep 0.1; done
[[ ! -e "/proc/$pid" ]] || fail "the daemon $pid still runs"
[[ ! -e "$state/vm.pid" && ! -e "$state/ssh.port" ]] || fail "state files left: $(ls "$state")"
[[ -e "$state/tesk-dev.qcow2" ]] || fail "the overlay was removed"
echo "PASS ssh-refused"
