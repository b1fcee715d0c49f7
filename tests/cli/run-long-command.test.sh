#!/bin/bash
# A command line longer than one program argument may be (Linux's
# MAX_ARG_STRLEN: 131072 bytes with the terminating NUL) fails with one error
# naming the limit and the length, before any boot or login; one byte less
# still reaches the login. (ssh -c cannot get there: its command is one of
# tesk's own arguments, within the limit already.)
. "$(dirname "$0")/lib.sh"
use_vm_stubs
P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD
H=$(ws_hash "$P")
# run's guest line around the user's command text.
prefix="mkdir -p '/workspace/$H' && mount -t 9p ws_$H '/workspace/$H' -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd '/workspace/$H' && "
limit=131071
text() { head -c "$1" /dev/zero | tr '\0' a; }
too_long() {
  printf "[ERROR] command too long: the command line for the guest is %s bytes, and Linux limits one program argument to %s bytes (MAX_ARG_STRLEN)\n" "$1" "$limit"
}

# About 140,000 bytes in three arguments: refused, the VM not even booted.
run_tesk run "$(text 70000)" "$(text 60000)" "$(text 10000)"
expect_eq "run, too long: status" "$RC" 1
expect_eq "run, too long: error" "$ERR" "$(too_long $((${#prefix} + 140002)))"$'\n'
expect_eq "run, too long: output" "$OUT" ""
expect_eq "run, too long: no boot" "$(calls qemu-system-x86_64)" 0
expect_eq "run, too long: no login" "$(calls sshpass)" 0

# One byte over the limit and at the limit, with the VM running.
run_tesk start
[ "$RC" = 0 ] || fail "start: $ERR"
logins=$(login_calls)
run_tesk run "$(text $((limit - ${#prefix} + 1)))"
expect_eq "run, limit + 1: status" "$RC" 1
expect_eq "run, limit + 1: error" "$ERR" "$(too_long $((limit + 1)))"$'\n'
expect_eq "run, limit + 1: no login" "$(login_calls)" "$logins"
run_tesk run "$(text $((limit - ${#prefix})))"
expect_eq "run, at the limit: status ($ERR)" "$RC" 0
expect_eq "run, at the limit: login" "$(login_calls)" $((logins + 1))
expect_eq "run, at the limit: the guest line's length" "$(call_args sshpass "$(calls sshpass)" | tail -n 1 | wc -c)" $((limit + 1))

run_tesk stop
