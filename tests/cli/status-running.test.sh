#!/bin/bash
# status with a running VM: the three status lines and every workspace.
source "$(dirname "$0")/lib.sh"

start_fake_vm
printf '2222' >"$STATE/ssh.port"
cat >"$STATE/workspaces.json" <<'JSON'
[
  {
    "host_path": "/home/u/proj",
    "hash": "9c09f805",
    "mount_tag": "ws_9c09f805",
    "guest_path": "/workspace/9c09f805"
  },
  {
    "host_path": "/home/u/<other> & \"more\"",
    "hash": "0123abcd",
    "mount_tag": "ws_0123abcd",
    "guest_path": "/workspace/0123abcd"
  }
]
JSON

run_tesk status
expect_eq "status" "$RC" 0
expect_eq "stderr" "$ERR" ""
expect_eq "head" "$(printf '%s' "$OUT" | head -n 5)" \
  "VM Status: Running
PID: $FAKE_VM_PID
SSH Port: 2222

Mounted Workspaces:"
expect_eq "list" "$(printf '%s' "$OUT" | tail -n +6 | sort)" \
  '  0123abcd -> /home/u/<other> & "more"
  9c09f805 -> /home/u/proj'
expect_eq "line count" "$(printf '%s' "$OUT" | wc -l)" 7

# The port file may end in a line break or blanks; with no workspaces the
# list says so.
printf ' 2223\n' >"$STATE/ssh.port"
rm "$STATE/workspaces.json"
run_tesk status
expect_eq "trimmed port, empty registry" "$OUT" \
  "VM Status: Running
PID: $FAKE_VM_PID
SSH Port: 2223

Mounted Workspaces:
  (none)
"
expect_eq "status, empty registry" "$RC" 0
fake_vm_alive || fail "status disturbed the VM"
