#!/bin/bash
# The readiness wait's status line: on a terminal, start shows the seconds
# waited and the guest's latest serial line (escapes and control characters
# removed, cut to the terminal's width), rewritten in place and erased when
# SSH answers; with standard error in a file, nothing of it appears.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
command -v script >/dev/null || skip "script (util-linux) is not installed"
export TESK_MEMORY=1G TESK_CPUS=1

# The probe fails three times, each after a second (as a probe does that
# waits out its connect limit early in a boot); before each failure the
# guest has written one more serial line, coloured the way systemd does.
sshpass_stub '
if [ "$kind" = probe ]; then
  n=$(($(cat "$TESK_TEST_CALLS/probes" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$TESK_TEST_CALLS/probes"
  (( n <= 3 )) || exit 0
  printf "[\033[0;32m  OK  \033[0m] Started unit number %s, which has a rather long description\r\n" "$n" \
    >>"$HOME/.local/state/tesk/serial.log"
  sleep 1
  exit 255
fi'

# On a terminal 60 columns wide.
script -qfec "stty cols 60; exec '$TESK_BIN' start" /dev/null </dev/null >"$T/tty" 2>&1 ||
  fail "start on a terminal failed: $(cat -v "$T/tty")"
tty=$(cat "$T/tty")
# The drawings, one per line, without the clearing that ends each.
grep -ao $'Waiting for the VM: [^\r]*' "$T/tty" | sed $'s/\e\\[K$//' >"$T/drawings"
# The latest serial line, cleaned, cut to 59 columns: the terminal's width
# less the one column that keeps it from wrapping.
grep -qxE 'Waiting for the VM: [0-9] s \| \[  OK  \] Started unit number 3, w' "$T/drawings" ||
  fail "no drawing of the third serial line, cut to 59 columns: $(cat -v "$T/drawings")"
grep -q $'Waiting for the VM: 0 s' "$T/tty" || fail "no status line at 0 s: $(cat -v "$T/tty")"
# Erased before the start's last line, with nothing else drawn after it.
expect_contains "the erased line" "$tty" $'\e[K\r\e[K[INFO] VM started successfully'
# The text of a drawing never holds an escape or control character of the
# serial log, and never goes past 59 columns.
while IFS= read -r d; do
  [ "${#d}" -le 59 ] || fail "a status line of ${#d} columns: '$d'"
  [[ "$d" != *$'\e'* && "$d" != *$'\t'* ]] || fail "control characters in '$(cat -v <<<"$d")'"
done <"$T/drawings"

# With standard error in a file: the lines of before, and nothing else.
"$TESK_BIN" stop >/dev/null
rm -f "$CALLS/probes" "$STATE/serial.log"
run_tesk start
[ "$RC" = 0 ] || fail "start: status $RC, stderr: $ERR"
expect_eq "stdout without a terminal" "$OUT" "[INFO] Starting VM...
[INFO] Waiting for VM to daemonize...
[INFO] VM started with PID $(cat "$STATE/vm.pid")
[INFO] VM started successfully
"
expect_eq "stderr without a terminal" "$ERR" ""
[ "$(cat "$CALLS/probes")" = 4 ] || fail "the second start probed $(cat "$CALLS/probes") times"
