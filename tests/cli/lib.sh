# Shared by the command-line tests: a throw-away HOME, stand-in programs first
# on PATH, and a few assertions. Source it at the top of a *.test.sh script.
set -euo pipefail

: "${TESK_BIN:?TESK_BIN must name the built tesk binary}"
TEST_NAME=$(basename "$0" .test.sh)
T=$(mktemp -d "${TMPDIR:-/tmp}/tesk-cli-$TEST_NAME.XXXXXX")
export HOME="$T/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME TESK_MEMORY TESK_CPUS SSHPASS
STUBS="$T/stubs"
CALLS="$T/calls"
mkdir -p "$STUBS" "$CALLS"
export PATH="$STUBS:$PATH"
export TESK_TEST_CALLS="$CALLS"

STATE="$HOME/.local/state/tesk"
DATA="$HOME/.local/share/tesk"
CACHE="$HOME/.cache/tesk"
CONF="$HOME/.config/tesk"

_cleanup_hooks=()
on_exit() { _cleanup_hooks+=("$1"); }
_cleanup() {
  local rc=$?
  local h
  for h in "${_cleanup_hooks[@]+"${_cleanup_hooks[@]}"}"; do eval "$h" || true; done
  chmod -R u+rwX "$T" 2>/dev/null || true
  rm -rf "$T"
  if [ $rc -eq 0 ]; then echo "PASS $TEST_NAME"; elif [ $rc -ne 77 ]; then echo "FAIL $TEST_NAME"; fi
  exit $rc
}
trap _cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# stub NAME [BODY]: a stand-in program. Each call appends one record to
# $CALLS/NAME: its arguments one per line between "--- call" and "--- end",
# and its SSHPASS value as "SSHPASS=...". BODY (shell code) then runs with
# the original arguments.
stub() {
  local name=$1 body=${2:-true}
  cat >"$STUBS/$name" <<STUB
#!/bin/bash
{
  echo "--- call"
  for a in "\$@"; do printf '%s\n' "\$a"; done
  echo "SSHPASS=\${SSHPASS-<unset>}"
  echo "--- end"
} >>"$CALLS/$name"
$body
STUB
  chmod +x "$STUBS/$name"
}

# calls NAME: how many times the stand-in ran.
calls() { if [ -f "$CALLS/$1" ]; then grep -c '^--- call$' "$CALLS/$1"; else echo 0; fi; }

# call_args NAME [N]: the arguments of call N (default 1), one per line.
call_args() {
  local n=${2:-1}
  awk -v n="$n" '/^--- call$/{c++; next} /^--- end$/{next} c==n && !/^SSHPASS=/' "$CALLS/$1"
}

# run_tesk ARGS...: runs tesk, keeping stdout in $OUT, stderr in $ERR and the
# exit status in $RC.
run_tesk() {
  set +e
  "$TESK_BIN" "$@" >"$T/stdout" 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  OUT=$(cat "$T/stdout"; printf x)
  OUT=${OUT%x}
  ERR=$(cat "$T/stderr"; printf x)
  ERR=${ERR%x}
}

expect_eq() {
  local what=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what" >&2
    echo "--- want" >&2
    printf '%s' "$want" | od -c | head -40 >&2
    echo "--- got" >&2
    printf '%s' "$got" | od -c | head -40 >&2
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
