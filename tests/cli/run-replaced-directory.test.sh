#!/bin/bash
# A workspace directory replaced while the VM runs (moved away and a new one
# made, or deleted and made again as a re-clone does): QEMU still shares the
# directory it opened at the boot, so run and ssh refuse with one error that
# says to restart the VM, and never run in the old directory. The boot
# records each workspace's device and inode in vm.shares, removed with the
# other run-state files.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
mkdir -p "$CONF"
printf '[vm]\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
P="$T/repo"
mkdir -p "$P"
cd "$P"
export PWD="$P"
H=$(ws_hash "$P")
REPLACED="[ERROR] Directory $P was replaced after the VM started, which still shares the directory that was there at its boot; run 'tesk stop' then 'tesk start' to share this one
"
SSH_REPLACED="[ERROR] Workspace $P was replaced after the VM started, which still shares the directory that was there at its boot; run 'tesk stop' then 'tesk start' to share the new one
"

# QEMU keeps each shared directory open, so a deleted one keeps its inode
# number and a new directory cannot be given it; the stand-in VM does not,
# so the test holds them open for it.
hold_open() { exec 7<"$P"; [ $# = 0 ] || exec 6<"$Q"; }

run_tesk run true
[ "$RC" = 0 ] || fail "first run: $ERR"
hold_open
expect_eq "the record" "$(cat "$STATE/vm.shares")" "$(stat -c '%d %i' "$P") ws_$H $P"

# refused WHAT: run (in the new directory, as the user's shell is after a
# cd) and ssh -c refuse, with no login; the VM keeps running.
refused() {
  local logins
  cd "$P"
  logins=$(login_calls)
  run_tesk run 'echo out > result'
  expect_eq "$1: run status" "$RC" 1
  expect_eq "$1: run error" "$ERR" "$REPLACED"
  expect_eq "$1: run output" "$OUT" ""
  run_tesk ssh -c true
  expect_eq "$1: ssh status" "$RC" 1
  expect_eq "$1: ssh error" "$ERR" "$SSH_REPLACED"
  expect_eq "$1: no login" "$(login_calls)" "$logins"
  [ -e "$STATE/vm.pid" ] && [ "$(fake_vms_alive)" = 1 ] || fail "$1: the VM is gone"
}
works() {
  local logins
  cd "$P"
  logins=$(login_calls)
  run_tesk run true
  expect_eq "$1: run status ($ERR)" "$RC" 0
  run_tesk ssh -c true
  expect_eq "$1: ssh status ($ERR)" "$RC" 0
  expect_eq "$1: logins" "$(login_calls)" $((logins + 2))
}

# Moved away and a new directory made in its place.
mv "$P" "$T/repo-old"
mkdir "$P"
refused "moved away, new directory"
# Deleted and made again (a re-clone).
rm -rf "$P"
mkdir "$P"
refused "deleted, made again"
rmdir "$P"
# A file in its place counts as replaced for ssh too.
: >"$P"
run_tesk ssh -c true
expect_eq "a file in its place: ssh error" "$ERR" "$SSH_REPLACED"
rm "$P"
# Nothing at the path: the guest's old directory confuses no one, so ssh
# goes on (run cannot start from a directory that does not exist).
run_tesk ssh -c true
expect_eq "nothing at the path: ssh status ($ERR)" "$RC" 0
# The old directory moved back is the shared one again.
mv "$T/repo-old" "$P"
works "moved back"

# Two replaced workspaces are named together by ssh.
Q="$T/second"
mkdir "$Q"
cd "$Q"
export PWD="$Q"
run_tesk run true
expect_eq "late directory refused" "$RC" 1
cd "$P"
export PWD="$P"
run_tesk stop
run_tesk start
[ "$RC" = 0 ] || fail "restart: $ERR"
hold_open both
expect_eq "record lines after the restart" "$(wc -l <"$STATE/vm.shares")" 2
for d in "$P" "$Q"; do rm -rf "$d" && mkdir "$d"; done
run_tesk ssh -c true
expect_eq "two replaced: ssh status" "$RC" 1
expect_contains "two replaced: ssh error" "$ERR" "[ERROR] Workspaces "
expect_contains "two replaced: ssh error names the first" "$ERR" "$P"
expect_contains "two replaced: ssh error names the second" "$ERR" "$Q"
expect_contains "two replaced: ssh error" "$ERR" " were replaced after the VM started, which still shares the directories that were there at its boot; run 'tesk stop' then 'tesk start' to share the new ones"

# The restart the error asks for shares the new directories, and the stop
# removes the record with the other run-state files.
run_tesk stop
[ ! -e "$STATE/vm.shares" ] || fail "the record outlived the stop"
run_tesk start
works "after a restart"

# An unreadable record is an error; a VM without one is taken as sharing
# what its command line names.
printf 'garbage\n' >"$STATE/vm.shares"
run_tesk run true
expect_eq "bad record: status" "$RC" 1
expect_eq "bad record: error" "$ERR" "[ERROR] failed to read what the VM shares: invalid share record $STATE/vm.shares: line 1 is not \"DEVICE INODE TAG PATH\"
"
rm "$STATE/vm.shares"
works "no record"
run_tesk stop

# A registry with two paths of one hash: the VM shares one of them; run in
# the other names it instead of running in its files.
A="$T/a"
B="$T/b"
mkdir -p "$A" "$B"
printf '[\n  {"host_path": "%s", "hash": "0000abcd", "mount_tag": "ws_0000abcd", "guest_path": "/workspace/0000abcd"},\n  {"host_path": "%s", "hash": "0000abcd", "mount_tag": "ws_0000abcd", "guest_path": "/workspace/0000abcd"}\n]' \
  "$A" "$B" >"$STATE/workspaces.json"
run_tesk start
[ "$RC" = 0 ] || fail "start with a shared hash: $ERR"
shared=$(qemu_args "$(calls qemu-system-x86_64)" | sed -n 's/^local,path=\(.*\),mount_tag=ws_0000abcd,.*/\1/p')
other=$A
[ "$shared" = "$A" ] && other=$B
cd "$other"
export PWD="$other"
run_tesk run true
expect_eq "one hash, not shared: status" "$RC" 1
expect_eq "one hash, not shared: error" "$ERR" "[ERROR] Directory $other has the hash 0000abcd of $shared, which the VM shares in its place; run tesk from another path to this directory (a symbolic link), which has a hash of its own
"
cd "$shared"
export PWD="$shared"
run_tesk run true
expect_eq "one hash, shared: status ($ERR)" "$RC" 0
run_tesk stop
