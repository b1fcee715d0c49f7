#!/bin/bash
# A descriptor tesk is started with (a caller's lock on fd 9) reaches none of
# the programs that outlive it: QEMU, the virtiofs daemons and the SSH master
# get their standard three and what tesk hands them (a daemon its socket at
# fd 3), so the caller's lock is free again once the caller closes it.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
command -v python3 >/dev/null || skip "python3 is not installed"
vm_stubs
base_image

MASTER_PID="$T/master.pid"
export MASTER_PID
sshpass_stub '
for a; do case $a in ControlPath=*) sock=${a#ControlPath=} ;; esac; done
if [ "$kind" = master ]; then
  ls /proc/$$/fd >"$TESK_TEST_CALLS/master-fds"
  exec python3 "'"$TESK_SOURCE_DIR"'/tests/cli/fake-ssh-master.py" "$sock" "$MASTER_PID"
fi
exit 0'
stub ssh '
if [ "$3" = -O ] && [ "$4" = exit ]; then kill "$(cat "$MASTER_PID")"; fi
exit 0'
kill_master() { [ -s "$MASTER_PID" ] && kill "$(cat "$MASTER_PID")" 2>/dev/null; true; }
on_exit kill_master

mkdir -p "$CONF"
printf '[vm]\nssh_multiplex = true\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
# A normal user's daemons need subordinate ids of the system's own files.
if [ "$(id -u)" = 0 ]; then
  stub virtiofsd '
ls /proc/$$/fd >"$TESK_TEST_CALLS/virtiofsd-fds.$$"
echo $$ >>"$TESK_TEST_CALLS/virtiofsd-pids"
exec sleep 300'
  kill_daemons() { [ -f "$CALLS/virtiofsd-pids" ] && xargs -r kill -KILL <"$CALLS/virtiofsd-pids" 2>/dev/null; true; }
  on_exit kill_daemons
  printf 'share = "virtiofs"\n' >>"$CONF/tesk.toml"
fi

# others FILE [FD...]: the descriptors listed in FILE other than the
# standard three, bash's own 255 and the FDs named, on one line.
others() {
  local file=$1 allowed="0|1|2|255"
  shift
  for fd; do allowed+="|$fd"; done
  grep -vxE "$allowed" "$file" | tr '\n' ' ' || true
}

exec 9>"$T/caller.lock"
flock 9
run_tesk start
[ "$RC" = 0 ] || fail "start: $ERR"
exec 9>&-
expect_eq "QEMU's other descriptors" "$(others "$CALLS/qemu-fds")" ""
expect_eq "the master's other descriptors" "$(others "$CALLS/master-fds")" ""
if [ "$(id -u)" = 0 ]; then
  n=0
  for f in "$CALLS"/virtiofsd-fds.*; do
    grep -qx 3 "$f" || fail "a daemon without its socket at fd 3"
    expect_eq "a daemon's other descriptors" "$(others "$f" 3)" ""
    n=$((n + 1))
  done
  [ "$n" -gt 0 ] || fail "no daemon started"
fi
# The running VM (the stand-in's daemonized child) holds the lock no more.
flock -n "$T/caller.lock" true || fail "the caller's lock is still held after the start"

run_tesk stop
[ "$RC" = 0 ] || fail "stop: $ERR"
