#!/bin/bash
# Writes that fail half-way (file-size limit: EFBIG, the same write path as a
# full disk's ENOSPC) are reported as errors and leave no half-written file:
# the registry file keeps its old content and no temporary file stays beside
# it; a start whose port file cannot be written kills the VM it launched.
. "$(dirname "$0")/lib.sh"
command -v prlimit >/dev/null || skip "prlimit is not installed"
use_vm_stubs

# limited LIMIT ARGS...: tesk under a file-size limit of LIMIT bytes; its
# standard error (through a pipe, which the limit does not cover) in $ERR.
limited() {
  local limit=$1
  shift
  set +e
  ERR=$(prlimit --fsize="$limit" "$TESK_BIN" "$@" 2>&1 >/dev/null </dev/null)
  RC=$?
  set -e
}

# A registry of 40 workspaces (about 6 KiB), then runs from a new directory
# under file-size limits that cut the new file's write at different points.
dirs=()
for i in $(seq 40); do dirs+=("$T/old/dir-$i"); done
register_ws "${dirs[@]}"
# Bring the file into the layout tesk writes, so the size is its own.
mkdir -p "${dirs[0]}"
cd "${dirs[0]}"
export PWD=${dirs[0]}
run_tesk run true
expect_eq "first run" "$RC" 0
kill_fake_vms
before=$(cat "$STATE/workspaces.json")
size=$(stat -c %s "$STATE/workspaces.json")
files=$(ls -A "$STATE")
expect_eq "entries before" "$(grep -c '"host_path"' "$STATE/workspaces.json")" 40

P="$T/new"
mkdir -p "$P"
cd "$P"
export PWD=$P
for limit in 0 1 $((size / 2)) "$size"; do
  # The limit holds for every file tesk writes, so its messages go through a
  # pipe.
  limited "$limit" run true
  expect_eq "status with limit $limit" "$RC" 1
  expect_contains "error with limit $limit" "$ERR" "[ERROR] failed to write workspaces file: "
  expect_eq "error lines with limit $limit" "$(printf '%s\n' "$ERR" | wc -l)" 1
  expect_eq "registry after limit $limit" "$(cat "$STATE/workspaces.json")" "$before"
  expect_eq "state files after limit $limit" "$(ls -A "$STATE")" "$files"
  expect_eq "QEMU launches after limit $limit" "$(calls qemu-system-x86_64)" 1
done
# Without a limit the same run registers the directory.
run_tesk run true
expect_eq "status without a limit" "$RC" 0
expect_eq "entries after" "$(grep -c '"host_path"' "$STATE/workspaces.json")" 41
kill_fake_vms

# The SSH port file cannot be written (a directory stands in its place; the
# stand-in QEMU writes its own records, so a size limit would stop it first):
# the VM that was launched is killed and its PID file removed, so nothing
# counts as a VM without a port.
rm -f "$STATE/vm.pid" "$STATE/ssh.port"
mkdir "$STATE/ssh.port"
: >"$FAKE_VM_PIDS"
run_tesk start
expect_eq "start status" "$RC" 1
expect_contains "start error" "$ERR" "[ERROR] failed to write SSH port file: "
vm=$(head -n 1 "$FAKE_VM_PIDS")
[ -n "$vm" ] || fail "no VM was launched"
gone=""
for ((i = 0; i < 50; i++)); do
  proc_alive "$vm" || { gone=1; break; }
  sleep 0.1
done
[ -n "$gone" ] || fail "the launched VM $vm still runs"
[ ! -e "$STATE/vm.pid" ] || fail "the PID file was left behind"
# The failed start removes every run-state file, the empty directory at the
# port file's place too; one that is still there must still be empty.
[ ! -d "$STATE/ssh.port" ] || rmdir "$STATE/ssh.port"
run_tesk status
expect_contains "status after the failed start" "$OUT" "VM Status: Stopped"
run_tesk start
expect_eq "start without a limit" "$RC" 0
expect_eq "port file" "$(cat "$STATE/ssh.port")" 2222
