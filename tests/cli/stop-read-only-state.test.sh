#!/bin/bash
# A state directory on a file system that has become read-only (remounted
# after errors): stop cannot create its lock file, goes on without it and
# stops the VM; an existing lock file is locked as it is. Reset stops the VM
# too, then reports the overlay it cannot delete. The read-only directory is
# a read-only bind mount of the state directory in a private mount namespace.
. "$(dirname "$0")/lib.sh"

command -v unshare >/dev/null 2>&1 || skip "unshare is not installed"
ns=(unshare -m)
((EUID == 0)) || ns=(unshare -r -m)
"${ns[@]}" true 2>/dev/null || skip "no private mount namespace here (${ns[*]})"

# read_only ARGS...: tesk with the state directory mounted read-only; sets
# RC, OUT and ERR as run_tesk does.
read_only() {
  set +e
  "${ns[@]}" bash -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' \
    _ "$STATE" "$TESK_BIN" "$@" >"$T/stdout" 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  _read_outputs
}

for lock in none present; do
  what="stop, lock file $lock"
  rm -f "$STATE/vm.lock"
  [ "$lock" = none ] || : >"$STATE/vm.lock"
  start_fake_vm
  read_only stop
  expect_eq "$what: status ($ERR)" "$RC" 0
  expect_eq "$what: output" "$OUT" $'[INFO] Stopping VM...\n[INFO] VM stopped successfully\n'
  ! fake_vm_alive || fail "$what: the VM still runs"
  [ "$lock" = present ] || [ ! -e "$STATE/vm.lock" ] || fail "$what: a lock file was made"
done

: >"$STATE/tesk-dev.qcow2"
start_fake_vm
read_only reset
! fake_vm_alive || fail "reset: the VM still runs"
expect_eq "reset: status" "$RC" 1
expect_contains "reset: output" "$OUT" "[INFO] Stopping VM..."
expect_contains "reset: error" "$ERR" "[ERROR] Failed to delete overlay: "
expect_contains "reset: error" "$ERR" "read-only file system"
[ -e "$STATE/tesk-dev.qcow2" ] || fail "reset: the overlay went"
