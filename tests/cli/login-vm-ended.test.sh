#!/bin/bash
# A run whose VM goes while its command runs says why on standard error, after
# ssh's own words, and keeps ssh's status 255: stopped by `tesk stop` from
# another shell, or ended (QEMU killed) with its PID file left behind.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
P="$T/project"
mkdir -p "$P"
register_ws "$P"
export FAKE_GUEST_RUN="$T/guest-run" FAKE_VM_PIDFILE="$STATE/vm.pid"
mkdir -p "$FAKE_GUEST_RUN"
# Logins run their command as the guest's sshd would (guest-sshd.py), whose
# connection ends with the VM; the stop's flush succeeds.
sshpass_stub '
[ "$kind" = flush ] && exit 0
exec python3 "'"$TESK_SOURCE_DIR"'/tests/cli/guest-sshd.py" "$@"'

# how message
cases="stop The VM was stopped while the command ran
kill The VM ended while the command ran (its QEMU process is gone); 'tesk start' boots it again"
while read -r how message; do
  rm -f "$T/started" "$STATE/vm.pid"
  run_tesk start
  [ "$RC" = 0 ] || fail "$how: start: $ERR"
  (cd "$P" && exec "$TESK_BIN" run "touch $T/started; sleep 30") >"$T/stdout" 2>"$T/stderr" </dev/null &
  pid=$!
  for ((i = 0; i < 200; i++)); do [ -e "$T/started" ] && break; sleep 0.05; done
  [ -e "$T/started" ] || fail "$how: the command did not start: $(cat "$T/stderr")"
  if [ "$how" = stop ]; then
    run_tesk stop
    [ "$RC" = 0 ] || fail "stop during the run: $ERR"
  else
    kill -KILL "$(cat "$STATE/vm.pid")"
  fi
  set +e
  wait "$pid"
  rc=$?
  set -e
  expect_eq "$how: status" "$rc" 255
  expect_eq "$how: what the run says" "$(cat "$T/stderr")" "Connection to localhost closed by remote host."$'\r\n'"[ERROR] $message"
done <<<"$cases"

# A command that exits with 255 while the VM runs is passed on as it is.
run_tesk start
[ "$RC" = 0 ] || fail "start: $ERR"
cd "$P"
run_tesk run 'exit 255'
expect_eq "exit 255: status and output" "$RC:$OUT$ERR" "255:"
run_tesk stop
