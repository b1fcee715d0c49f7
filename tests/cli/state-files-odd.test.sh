#!/bin/bash
# PID and port files that are not small regular files (a link to /dev/zero, a
# FIFO nobody writes to, a directory, a huge sparse file): every command
# answers at once. A PID file of that kind means no VM; a port file of that
# kind beside a running VM is the usual port file error.
source "$(dirname "$0")/lib.sh"
stub sshpass 'exit 255'

# run_bounded ARGS...: run_tesk, failing the test if tesk has not ended after
# 20 s (a read that waits on such a file never ends).
run_bounded() {
  set +e
  timeout 20 "$TESK_BIN" "$@" >"$T/stdout" 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  _read_outputs
  [ "$RC" -ne 124 ] || fail "tesk $* did not end within 20 s"
}

# put_odd PATH KIND
put_odd() {
  rm -rf "$1"
  case $2 in
    zero) ln -s /dev/zero "$1" ;;
    fifo) mkfifo "$1" ;;
    dir) mkdir "$1" ;;
    huge) printf '1\n' >"$1" && truncate -s 1T "$1" ;;
  esac
}

mkdir -p "$STATE"
stopped=$'VM Status: Stopped\n\nMounted Workspaces:\n  (none)\n'
for kind in zero fifo dir huge; do
  put_odd "$STATE/vm.pid" "$kind"
  printf '2222' >"$STATE/ssh.port"
  run_bounded status
  expect_eq "PID file $kind: status" "$RC" 0
  expect_eq "PID file $kind: status output" "$OUT$ERR" "$stopped"
  run_bounded stop
  expect_eq "PID file $kind: stop" "$RC" 0
  expect_eq "PID file $kind: stop output" "$OUT$ERR" $'[INFO] VM is not running\n'
  [ -e "$STATE/vm.pid" ] || [ -L "$STATE/vm.pid" ] || fail "PID file $kind: stop removed it"
done

start_fake_vm
declare -A reason=([zero]="not a regular file" [fifo]="not a regular file" [dir]="is a directory"
  [huge]="file too large")
for kind in zero fifo dir huge; do
  put_odd "$STATE/ssh.port" "$kind"
  want="[ERROR] failed to read SSH port file: read $STATE/ssh.port: ${reason[$kind]}"$'\n'
  run_bounded status
  expect_eq "port file $kind: status" "$RC" 1
  expect_eq "port file $kind: status stdout" "$OUT" ""
  expect_eq "port file $kind: status stderr" "$ERR" "$want"
  run_bounded ssh -c true
  expect_eq "port file $kind: ssh" "$RC" 1
  expect_eq "port file $kind: ssh stderr" "$ERR" "$want"
done
fake_vm_alive || fail "the VM was disturbed"
[ "$(calls sshpass)" = 0 ] || fail "a login was attempted without a usable port"
