#!/bin/bash
# status failures: each is one [ERROR] line on stderr and status 1. A bad
# run state stops before any output; a bad registry after the status lines.
source "$(dirname "$0")/lib.sh"

start_fake_vm
running_head="VM Status: Running
PID: $FAKE_VM_PID
SSH Port: 2222
"

# expect_error WHAT STDOUT PREFIX: the last run wrote STDOUT and one error
# line starting with PREFIX.
expect_error() {
  local what=$1 out=$2 prefix=$3
  expect_eq "$what: status" "$RC" 1
  expect_eq "$what: stdout" "$OUT" "$out"
  expect_eq "$what: one stderr line" "$(printf '%s' "$ERR" | wc -l)" 1
  case "$ERR" in
    "[ERROR] $prefix"?*) ;;
    *) fail "$what: stderr '$ERR' does not start with '[ERROR] $prefix' and a cause" ;;
  esac
}

# Running VM without a port file.
rm -f "$STATE/ssh.port"
run_tesk status
expect_error "missing port file" "" "failed to read SSH port file: "

printf '22 22' >"$STATE/ssh.port"
run_tesk status
expect_error "bad port" "" "invalid SSH port in file: "

printf '2222' >"$STATE/ssh.port"
mkdir "$STATE/workspaces.json"
run_tesk status
expect_error "registry is a directory" "$running_head" "failed to read workspaces file: "
rmdir "$STATE/workspaces.json"

# Malformed registries are reported and left exactly as they were.
for text in $'\n' 'null x' '{}' '42' '[1]' '[{"hash": 1}]' '[{"host_path": "/a"' $'[{"host_path": "\xff"}]'; do
  printf '%s' "$text" >"$STATE/workspaces.json"
  run_tesk status
  expect_error "registry $(printf '%q' "$text")" "$running_head" "failed to parse workspaces JSON: "
  expect_eq "registry $(printf '%q' "$text") kept" "$(cat "$STATE/workspaces.json"; printf x)" "${text}x"
done
fake_vm_alive || fail "status disturbed the VM"
