#!/bin/bash
# Started with standard input, output or error closed, tesk opens the null
# device in their place first: its progress lines and errors never land in a
# lock or state file opened later, and the login's standard input is the
# null device, not one of tesk's files.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD
# The login records what its standard input is.
sshpass_stub '
[ "$kind" = probe ] && exit 0
readlink /proc/$$/fd/0 >>"$TESK_TEST_CALLS/login-fd0"'

# no_tesk_lines WHAT: no state file holds a line that tesk printed.
no_tesk_lines() {
  local hits
  hits=$(grep -rlE '^\[(INFO|WARN|ERROR)\]' "$STATE" || true)
  expect_eq "$1: state files with tesk's lines" "$hits" ""
}

"$TESK_BIN" run true >&- 2>"$T/err" </dev/null || fail "run with stdout closed: $(cat "$T/err")"
no_tesk_lines "stdout closed (boot and run)"
for f in vm.lock boot.lock workspaces.lock; do
  [ -f "$STATE/$f" ] || fail "$f missing"
  expect_eq "stdout closed: $f is empty" "$(wc -c <"$STATE/$f")" 0
done

# An error with standard error closed: the text goes nowhere, not into a file.
set +e
"$TESK_BIN" start >/dev/null 2>&- </dev/null
rc=$?
set -e
expect_eq "stderr closed: start of a running VM fails" "$rc" 1
no_tesk_lines "stderr closed"

# Standard input closed: the login gets the null device.
: >"$CALLS/login-fd0"
"$TESK_BIN" run true <&- >/dev/null 2>&1 || fail "run with stdin closed"
expect_eq "stdin closed: the login's standard input" "$(cat "$CALLS/login-fd0")" /dev/null
"$TESK_BIN" stop >&- 2>&- <&- || fail "stop with every stream closed"
no_tesk_lines "all closed (stop)"
[ ! -e "$STATE/vm.pid" ] || fail "the VM was not stopped"
