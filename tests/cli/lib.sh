# Shared by the command-line tests: a throw-away HOME, stand-in programs first
# on PATH, and a few assertions. Source it at the top of a *.test.sh script.
#
# A command that fails outside a test (set -e) is reported with its file and
# line; the scratch directory $T of a failed test is kept and its path printed.
set -Eeuo pipefail
# shellcheck source=SCRIPTDIR/../common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

# Prints the command that ended the test, where, and the functions it was
# called from.
_on_err() {
  local rc=$? i
  # Under set +e a failing command is expected and handled by the test.
  [[ $- == *e* ]] || return 0
  echo "ERROR: '$BASH_COMMAND' failed with status $rc at ${BASH_SOURCE[1]##*/}:${BASH_LINENO[0]}" >&2
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    echo "  in ${FUNCNAME[i]} called at ${BASH_SOURCE[i + 1]##*/}:${BASH_LINENO[i]}" >&2
  done
}
trap _on_err ERR

: "${TESK_BIN:?TESK_BIN must name the built tesk binary}"
TEST_NAME=$(basename "$0" .test.sh)
T=$(mktemp -d "${TMPDIR:-/tmp}/tesk-cli-$TEST_NAME.XXXXXX")
export HOME="$T/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME TESK_MEMORY TESK_CPUS SSHPASS
# tesk's sockets go to a runtime directory of the test's own.
mkdir -m 700 "$T/run"
export XDG_RUNTIME_DIR="$T/run"
STUBS="$T/stubs"
CALLS="$T/calls"
mkdir -p "$STUBS" "$CALLS"
export PATH="$STUBS:$PATH"
export TESK_TEST_CALLS="$CALLS"

STATE=$(tesk_state_dir)
DATA="$HOME/.local/share/tesk"
CACHE="$HOME/.cache/tesk"
CONF="$HOME/.config/tesk"

# state_tag: the name tesk gives this HOME's sockets in its socket directory
# (64-bit FNV-1a of the state directory, in hex).
state_tag() {
  local h=-3750763034362895579 i c  # 14695981039346656037 as a signed 64-bit value
  for ((i = 0; i < ${#STATE}; i++)); do
    printf -v c '%d' "'${STATE:i:1}"
    h=$(((h ^ c) * 1099511628211))
  done
  printf '%016x\n' "$h"
}

_cleanup_hooks=()
on_exit() { _cleanup_hooks+=("$1"); }
_cleanup() {
  local rc=$?
  local h
  for h in "${_cleanup_hooks[@]+"${_cleanup_hooks[@]}"}"; do eval "$h" || true; done
  chmod -R u+rwX "$T" 2>/dev/null || true
  if [ $rc -eq 0 ] || [ $rc -eq 77 ]; then
    rm -rf "$T"
    [ $rc -eq 0 ] && echo "PASS $TEST_NAME"
  else
    echo "FAIL $TEST_NAME (status $rc); its scratch directory is kept: $T"
  fi
  exit $rc
}
trap _cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# skip REASON: ends the test as skipped (status 77), saying why.
skip() {
  echo "SKIP: $*" >&2
  exit 77
}

# stub NAME [BODY]: a stand-in program. Each call appends one record to
# $CALLS/NAME: its arguments one per line between "--- call" and "--- end",
# and its SSHPASS value as "SSHPASS=...", under a lock on the file, so that
# the records of calls at the same time do not interleave; its file-creation
# mask goes to $CALLS/NAME.umask as "umask=MASK". BODY (shell code) then runs
# with the original arguments.
stub() {
  local name=$1 body=${2:-true}
  cat >"$STUBS/$name" <<STUB
#!/bin/bash
{
  flock 9
  echo "--- call"
  for a in "\$@"; do printf '%s\n' "\$a"; done
  echo "SSHPASS=\${SSHPASS-<unset>}"
  echo "--- end"
} 9>>"$CALLS/$name" >&9
echo "umask=\$(umask)" >>"$CALLS/$name.umask"
$body
STUB
  chmod +x "$STUBS/$name"
}

# calls NAME: how many times the stand-in ran.
calls() { if [ -f "$CALLS/$1" ]; then grep -c '^--- call$' "$CALLS/$1"; else echo 0; fi; }

# call_args NAME [N]: the arguments of call N (default 1), one per line. The
# log file a login hands ssh (-E, a fresh name each time in tesk's socket
# directory) reads as <ssh-log>; the remote command of run and ssh -c reads
# as the command without the guard that tesk puts around it (its first two
# lines and its last: login-signals tests the guard).
call_args() {
  local n=${2:-1}
  awk -v n="$n" -v log_dir="$XDG_RUNTIME_DIR/tesk/" '
    /^--- call$/{c++; next} /^--- end$/{next}
    c==n && /^trap : INT TERM HUP QUIT; echo \$\$ >\/run\/tesk-run-[0-9a-f]+\.pid 2>\/dev\/null; \($/ {
      getline; next
    }
    c==n && /^\); s=\$\?; rm -f \/run\/tesk-run-[0-9a-f]+\.pid \/run\/tesk-run-[0-9a-f]+\.sig; exit \$s$/ { next }
    c==n && !/^SSHPASS=/ {
      if (index($0, log_dir) == 1 && $0 ~ /-ssh-[^\/]*$/) print "<ssh-log>"; else print
    }' "$CALLS/$1"
}

# Loads $OUT and $ERR from the files the run_tesk variants write, keeping
# trailing line breaks.
_read_outputs() {
  OUT=$(cat "$T/stdout"; printf x)
  OUT=${OUT%x}
  ERR=$(cat "$T/stderr"; printf x)
  ERR=${ERR%x}
}

# run_tesk ARGS...: runs tesk, keeping stdout in $OUT, stderr in $ERR and the
# exit status in $RC.
run_tesk() {
  set +e
  "$TESK_BIN" "$@" >"$T/stdout" 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  _read_outputs
}

# expect_eq WHAT GOT WANT: fails with a unified diff (want -> got) when the
# texts differ. A missing or extra final line break shows as an empty line.
expect_eq() {
  local what=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what" >&2
    diff -u --label want --label got <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
    exit 1
  fi
}

expect_contains() {
  local what=$1 got=$2 want=$3
  case "$got" in
    *"$want"*) ;;
    *) fail "$what: '$got' does not contain '$want'" ;;
  esac
}

# use_real_nix: lets the tests run the real nix: flakes on, no substituters,
# no sandbox and no build users (single-user, as the current user), its caches
# in the throw-away HOME. Skips the test when nix is not installed.
use_real_nix() {
  command -v nix >/dev/null 2>&1 || skip "nix is not installed"
  export NIX_CONFIG=$'experimental-features = nix-command flakes\nsubstituters =\nsandbox = false\nbuild-users-group =\nflake-registry =\n'
}

# use_vm_stubs: the start of a test of start, ssh or run: the stand-ins of
# vm-stubs.sh for the programs a VM start and a login run, first on PATH, and
# an empty file where tesk expects the base image.
use_vm_stubs() {
  # shellcheck source=SCRIPTDIR/vm-stubs.sh
  . "$(dirname "${BASH_SOURCE[0]}")/vm-stubs.sh"
  vm_stubs
  base_image
}

# run_tesk_stdin FILE ARGS...: run_tesk with standard input read from FILE.
run_tesk_stdin() {
  local input=$1
  shift
  set +e
  "$TESK_BIN" "$@" >"$T/stdout" 2>"$T/stderr" <"$input"
  RC=$?
  set -e
  _read_outputs
}

# run_tesk_piped TEXT ARGS...: run_tesk with TEXT written into a pipe on
# standard input (an empty TEXT gives the end of input at once).
run_tesk_piped() {
  local text=$1
  shift
  set +e
  printf '%s' "$text" | "$TESK_BIN" "$@" >"$T/stdout" 2>"$T/stderr"
  RC=$?
  set -e
  _read_outputs
}

# start_fake_vm: a process that counts as the running VM: its argv holds
# "-pidfile $STATE/vm.pid", its PID is in that file, and it is not a child of
# the test (as QEMU's daemon is not tesk's), so it does not linger as a zombie.
# It ends on SIGTERM, after running the shell code ON_TERM if given; any that
# is left is killed when the test ends. Sets FAKE_VM_PID.
#   start_fake_vm [ON_TERM]
start_fake_vm() {
  mkdir -p "$STATE"
  rm -f "$STATE/vm.pid"
  FAKE_VM_ON_TERM=${1:-} setsid -f bash -c \
    'echo $$ >"$0.tmp" && mv "$0.tmp" "$0"; trap "eval \"\$FAKE_VM_ON_TERM\"; exit 0" TERM
     while :; do sleep 0.1; done' \
    "$STATE/vm.pid" -pidfile "$STATE/vm.pid" </dev/null >/dev/null 2>&1
  local i
  for ((i = 0; i < 100; i++)); do
    [ -s "$STATE/vm.pid" ] && break
    sleep 0.05
  done
  FAKE_VM_PID=$(cat "$STATE/vm.pid") || fail "the fake VM did not start"
  on_exit "kill -KILL $FAKE_VM_PID 2>/dev/null"
}

# fake_vm_alive: whether the process started by start_fake_vm still runs (an
# ended one may linger unreaped as a zombie, which does not count).
fake_vm_alive() { proc_alive "$FAKE_VM_PID"; }
