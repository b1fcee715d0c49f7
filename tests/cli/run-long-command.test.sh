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
# run's guest line around the user's command text, and the guard around that
# line (its ID is 16 hexadecimal digits).
prefix="mkdir -p '/workspace/$H' && mount -t 9p ws_$H '/workspace/$H' -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd '/workspace/$H' && "
f=/run/tesk-run-0123456789abcdef
guard_head="trap : INT TERM HUP QUIT; echo \$\$ >$f.pid 2>/dev/null; (
if [ -e $f.sig ]; then read n <$f.sig; exit \$((128 + n)); fi
"
guard_tail="
); s=\$?; rm -f $f.pid $f.sig; exit \$s"
prefix_len=$((${#guard_head} + ${#prefix} + ${#guard_tail}))
# The guest line of the last login as it was passed, guard and all.
last_line() {
  awk '/^--- call$/{c++; line=""; on=0} /^trap : INT/{on=1} on{line=line sep $0; sep="\n"} /exit \$s$/{on=0; sep=""; last=line}
       END{printf "%s", last}' "$CALLS/sshpass"
}
limit=131071
text() { head -c "$1" /dev/zero | tr '\0' a; }
too_long() {
  printf "[ERROR] command too long: the command line for the guest is %s bytes, and Linux limits one program argument to %s bytes (MAX_ARG_STRLEN)\n" "$1" "$limit"
}

# About 140,000 bytes in three arguments: refused, the VM not even booted.
run_tesk run "$(text 70000)" "$(text 60000)" "$(text 10000)"
expect_eq "run, too long: status" "$RC" 1
expect_eq "run, too long: error" "$ERR" "$(too_long $((prefix_len + 140002)))"$'\n'
expect_eq "run, too long: output" "$OUT" ""
expect_eq "run, too long: no boot" "$(calls qemu-system-x86_64)" 0
expect_eq "run, too long: no login" "$(calls sshpass)" 0

# One byte over the limit and at the limit, with the VM running.
run_tesk start
[ "$RC" = 0 ] || fail "start: $ERR"
logins=$(login_calls)
run_tesk run "$(text $((limit - prefix_len + 1)))"
expect_eq "run, limit + 1: status" "$RC" 1
expect_eq "run, limit + 1: error" "$ERR" "$(too_long $((limit + 1)))"$'\n'
expect_eq "run, limit + 1: no login" "$(login_calls)" "$logins"
run_tesk run "$(text $((limit - prefix_len)))"
expect_eq "run, at the limit: status ($ERR)" "$RC" 0
expect_eq "run, at the limit: login" "$(login_calls)" $((logins + 1))
expect_eq "run, at the limit: the guest line's length" "$(last_line | wc -c)" "$limit"

run_tesk stop
