#!/bin/bash
# A login the guest closes before authentication (its sshd's MaxStartups) is
# tried again after a short pause, and the command runs once; a command's
# own exit status 255 is passed on and never retried. A guest that does not
# answer within ssh's bounds ends the login with an error that says so, and
# says when the data directory's file system is full. The stand-in ssh
# writes its own messages where real ssh does: to the -E file when given,
# else to standard error.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
# The retries' pauses, which the unit tests check, shortened twentyfold.
mkdir -p "$CONF"
printf '[vm]\nlogin_retry_pause = 0.01\n' >"$CONF/tesk.toml"
sshpass_stub '
[ "$kind" = probe ] && exit 0
log=/dev/stderr
prev=""
for a; do [ "$prev" = -E ] && log=$a; prev=$a; done
n=$(($(cat "$TESK_TEST_CALLS/logins" 2>/dev/null || echo 0) + 1))
echo "$n" >"$TESK_TEST_CALLS/logins"
case "${FAKE_GUEST:-ok}" in
  closed) if [ "$n" -le "${FAKE_CLOSED:-0}" ]; then
            echo "kex_exchange_identification: Connection closed by remote host" >>"$log"; exit 255
          fi ;;
  reset) echo "Connection reset by 127.0.0.1 port 2222" >>"$log"; exit 255 ;;
  remote255) echo "ran"; echo "remote said kex_exchange_identification: x" >&2; exit 255 ;;
  silent) echo "Connection timed out during banner exchange" >>"$log"; exit 255 ;;
esac
echo "ran"'
P="$T/p"
mkdir -p "$P"
cd "$P"
export PWD
register_ws "$P"
run_tesk start
expect_eq "start: $ERR" "$RC" 0
logins() { cat "$CALLS/logins"; }

# status, closed N times, then: tool status, logins, stdout, stderr.
cases='0|closed|0|1|ran|
3|closed|0|4|ran|
5|closed|0|6|ran|
9|closed|255|6||kex_exchange_identification: Connection closed by remote host
0|reset|255|6||Connection reset by 127.0.0.1 port 2222
0|remote255|255|1|ran|remote said kex_exchange_identification: x'
while IFS='|' read -r closed guest rc n out err; do
  what="$guest x$closed"
  rm -f "$CALLS/logins"
  for cmd in run ssh; do
    rm -f "$CALLS/logins"
    if [ "$cmd" = run ]; then args=(run true); else args=(ssh -c true); fi
    FAKE_GUEST=$guest FAKE_CLOSED=$closed run_tesk "${args[@]}"
    expect_eq "$cmd, $what: status ($ERR)" "$RC" "$rc"
    expect_eq "$cmd, $what: logins" "$(logins)" "$n"
    expect_eq "$cmd, $what: output" "$OUT" "${out:+$out
}"
    expect_eq "$cmd, $what: errors" "$ERR" "${err:+$err
}"
  done
done <<<"$cases"
# No ssh log file is left behind.
expect_eq "log files left" "$(ls "$XDG_RUNTIME_DIR/tesk")" ""

# A guest that does not answer: one error line that says so.
FAKE_GUEST=silent run_tesk ssh -c 'echo alive'
expect_eq "silent guest: status" "$RC" 1
expect_eq "silent guest: error" "$ERR" "[ERROR] The guest does not respond (ssh: Connection timed out during banner exchange); if it stays so, 'tesk stop' and 'tesk start' restart the VM
"

# ... and when the data directory's file system is full, that too (a full
# tmpfs over it, in a private mount namespace).
ns=(unshare -m)
((EUID == 0)) || ns=(unshare -r -m)
if "${ns[@]}" true 2>/dev/null; then
  set +e
  FAKE_GUEST=silent "${ns[@]}" bash -c 'mount -t tmpfs -o size=256k tmpfs "$1" &&
    { dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null; shift; exec "$@"; }' \
    _ "$DATA" "$TESK_BIN" ssh -c 'echo alive' >"$T/stdout" 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  _read_outputs
  expect_eq "full disk: status" "$RC" 1
  expect_eq "full disk: error" "$ERR" "[ERROR] The guest does not respond (ssh: Connection timed out during banner exchange); the file system of $DATA is full, and QEMU pauses the guest when its disk cannot grow: free space there, then run 'tesk stop' and 'tesk start'
"
else
  echo "NOTE: no private mount namespace; the full-disk case is left out" >&2
fi
run_tesk stop
expect_eq "stop" "$RC" 0
