#!/bin/bash
# status with the VM stopped: no state at all, registered workspaces, and PID
# files that name no VM (an ended process, or a live one that is not QEMU).
source "$(dirname "$0")/lib.sh"

# Nothing at all; extra words change nothing.
for args in "status" "status extra words"; do
  # shellcheck disable=SC2086
  run_tesk $args
  expect_eq "$args: stdout" "$OUT" $'VM Status: Stopped\n\nMounted Workspaces:\n  (none)\n'
  expect_eq "$args: stderr" "$ERR" ""
  expect_eq "$args: status" "$RC" 0
done
[ ! -e "$STATE" ] || fail "status created the state directory"

# Workspaces are listed while the VM is stopped, whatever the file's layout.
mkdir -p "$STATE"
cat >"$STATE/workspaces.json" <<'JSON'
[ {"host_path": "/home/u/one", "hash": "aaaa1111", "mount_tag": "ws_aaaa1111", "guest_path": "/workspace/aaaa1111"},
  {"HOST_PATH": "/home/u/two words", "hash": "bbbb2222"} ]
JSON
cp "$STATE/workspaces.json" "$T/registry.before"
want_list=$'  aaaa1111 -> /home/u/one\n  bbbb2222 -> /home/u/two words'

check_stopped() {
  local what=$1
  run_tesk status
  expect_eq "$what: status" "$RC" 0
  expect_eq "$what: stderr" "$ERR" ""
  expect_eq "$what: head" "$(printf '%s' "$OUT" | head -n 3)" $'VM Status: Stopped\n\nMounted Workspaces:'
  expect_eq "$what: list" "$(printf '%s' "$OUT" | tail -n +4 | sort)" "$want_list"
  expect_eq "$what: line count" "$(printf '%s' "$OUT" | wc -l)" 5
}
check_stopped "registered workspaces"

# A PID file naming a process that has ended.
bash -c 'exit 0' &
dead=$!
wait "$dead"
printf '%s\n' "$dead" >"$STATE/vm.pid"
printf '2222' >"$STATE/ssh.port"
check_stopped "ended process"

# A PID file naming a live process that is not the VM.
sleep 30 &
other=$!
on_exit "kill $other"
printf '%s' "$other" >"$STATE/vm.pid"
check_stopped "unrelated process"

# A PID file that holds no number.
printf 'not a pid' >"$STATE/vm.pid"
check_stopped "garbage PID"

# status reads only: the run-state files and the registry stay as they were.
[ -f "$STATE/vm.pid" ] && [ -f "$STATE/ssh.port" ] || fail "status removed run-state files"
cmp -s "$STATE/workspaces.json" "$T/registry.before" || fail "status rewrote the registry"
