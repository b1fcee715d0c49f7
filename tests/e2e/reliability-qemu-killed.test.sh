#!/bin/bash
# QEMU killed with SIGKILL on the real guest, once during the readiness wait
# and once while a command runs in the guest: status reads stopped at once,
# the run that was waiting or running fails and says so, the registry and
# the overlay stay whole, and the next start and run work with the files the
# guest had written.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
P="$HOME/project"
mkdir -p "$P"
cd "$P" || fail "cd"

# A boot that failed for a reason of the machine, not of tesk: a hang under
# TCG (no SSH).
boot_failed_by_chance() {
  grep -q 'SSH not available' "$1"
}

# waits SECONDS CONDITION...: polls the condition every 0.1 s.
waits() {
  local n=$(($1 * 10)) i
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
qemu_up() { [[ -s "$state/ssh.port" ]] && tesk_guest_vm_pid >/dev/null; }
registry_whole() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if [w["host_path"] for w in d] == [sys.argv[2]] else 1)' \
    "$state/workspaces.json" "$P"
}

# 1. Killed during the readiness wait: the port file is written, the guest
# is still booting. The run ends as soon as its VM is gone.
started=$SECONDS
tesk run true >"$HOME/out.1" 2>"$HOME/err.1" &
runner=$!
waits 60 qemu_up || fail "the VM did not come up: $(cat "$HOME/out.1" "$HOME/err.1")"
pid=$(tesk_guest_vm_pid)
grep -q 'VM started with PID' "$HOME/out.1" || fail "no PID line yet: $(cat "$HOME/out.1")"
kill -KILL "$pid"
waits 5 eval '! tesk_guest_alive '"$pid" || fail "QEMU $pid survived SIGKILL"
out=$(tesk status) || fail "status while the start waits"
[[ "$out" == "VM Status: Stopped"* ]] || fail "status while the start waits: $out"
wait "$runner"
rc=$?
waited=$((SECONDS - started))
((rc == 1)) || fail "the waiting run ended with status $rc: $(cat "$HOME/err.1")"
[[ "$(cat "$HOME/err.1")" == "[ERROR] VM started but SSH not available: the VM process ended before SSH became available" ]] \
  || fail "the waiting run said: $(cat "$HOME/err.1")"
# The wait ends with the VM, not after its two minutes.
((waited < 60)) || fail "the waiting run went on for $waited s"
[[ ! -e "$state/vm.pid" && ! -e "$state/ssh.port" ]] || fail "run-state files left: $(ls "$state")"
registry_whole || fail "registry after the first kill: $(cat "$state/workspaces.json")"
printf 'NOTE: the run whose QEMU was killed in the readiness wait ended after %d s\n' "$waited" >&2

# 2. Killed while a command runs in the guest: the run ends at once with
# ssh's status for a lost connection.
started_or_ended() { grep -qs started "$P/marker" || ! kill -0 "$runner" 2>/dev/null; }
cmd='echo started >marker; sync; sleep 60; echo finished >>marker'
for attempt in 1 2; do
  rm -f "$P/marker"
  tesk run "$cmd" >"$HOME/out.2" 2>"$HOME/err.2" &
  runner=$!
  waits 200 started_or_ended
  if grep -qs started "$P/marker"; then break; fi
  wait "$runner"
  ((attempt == 1)) && boot_failed_by_chance "$HOME/err.2" || fail "the command did not start: $(cat "$HOME/err.2")"
  sleep 3
done
pid=$(tesk_guest_vm_pid) || fail "no VM process"
kill -KILL "$pid"
killed=$SECONDS
waits 30 eval '! kill -0 '"$runner"' 2>/dev/null' || fail "the run goes on 30 s after QEMU was killed"
wait "$runner"
rc=$?
((rc == 255)) || fail "the run whose VM was killed ended with status $rc"
printf 'NOTE: the run ended %d s after its QEMU was killed\n' $((SECONDS - killed)) >&2
[[ "$(cat "$P/marker")" == started ]] || fail "marker: $(cat "$P/marker")"
out=$(tesk status) || fail "status after the second kill"
[[ "$out" == "VM Status: Stopped"* ]] || fail "status after the second kill: $out"
registry_whole || fail "registry after the second kill: $(cat "$state/workspaces.json")"
# Leaked clusters (status 3) are harmless; corruption (2) is not.
qemu-img check "$state/tesk-dev.qcow2" >"$HOME/check" 2>&1
rc=$?
((rc == 0 || rc == 3)) || fail "overlay check: status $rc: $(cat "$HOME/check")"

# 3. The stale PID file is taken over by the next start; run sees the file
# the guest wrote before it was killed.
tesk_start_retry >/dev/null || fail "start after the kills"
out=$(tesk run cat marker) || fail "run after the kills: $out"
[[ "$out" == started ]] || fail "run after the kills printed: $out"
tesk stop >/dev/null || fail "stop"
[[ ! -e "$state/vm.pid" ]] || fail "PID file after stop"
echo "PASS reliability-qemu-killed"
