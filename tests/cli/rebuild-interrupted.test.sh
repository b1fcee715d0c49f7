#!/bin/bash
# A rebuild interrupted while cp copies the image: whether the terminal's
# SIGINT reaches the whole foreground group or SIGTERM/SIGHUP reaches tesk
# alone, cp is ended, the old base image (or none) stays, no partial copy is
# left, the runner is not built, and tesk exits with 128 plus the signal.
source "$(dirname "$0")/lib.sh"

mkdir -p "$CONF/flake"
echo '{}' >"$CONF/flake/flake.nix"
# nix: the disk-image build leaves a result with nixos.qcow2.
stub nix 'mkdir -p "$4" && printf "new image\n" >"$4/nixos.qcow2"'
# cp: writes part of the copy, says so, and then takes its time.
stub cp 'printf "half of the new" >"$2"; echo $$ >"$TESK_TEST_CALLS/cp.pid"; exec sleep 30'

# interrupt SIGNAL TARGET: a rebuild in its own process group, signalled
# once cp is copying; TARGET is "group" (as a terminal does) or "tesk".
interrupt() {
  local sig=$1 target=$2 pid i
  rm -f "$CALLS/cp.pid"
  set -m
  "$TESK_BIN" rebuild >"$T/stdout" 2>"$T/stderr" </dev/null &
  pid=$!
  set +m
  for ((i = 0; i < 200; i++)); do [ -s "$CALLS/cp.pid" ] && break; sleep 0.05; done
  [ -s "$CALLS/cp.pid" ] || fail "cp did not start"
  if [ "$target" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
  set +e
  wait "$pid"
  RC=$?
  set -e
  _read_outputs
}

# signal target number old-image
cases="INT group 2 yes
TERM tesk 15 yes
HUP tesk 1 yes
INT tesk 2 no"
while read -r sig target num old; do
  what="SIG$sig to $target"
  rm -rf "$DATA"
  mkdir -p "$DATA"
  ln -s /old/runner "$DATA/run-vm"
  [ "$old" = yes ] && printf 'old image\n' >"$DATA/base.qcow2"
  before=$(calls nix)
  interrupt "$sig" "$target"
  expect_eq "$what: status" "$RC" $((128 + num))
  expect_contains "$what: error" "$ERR" "[ERROR] Rebuild interrupted ("
  expect_contains "$what: error" "$ERR" "): the base image was left unchanged"
  expect_eq "$what: error lines" "$(grep -c '^\[ERROR\]' <<<"$ERR")" 1
  case "$OUT" in *"Base disk image built successfully"*) fail "$what: reported success: $OUT" ;; esac
  if [ "$old" = yes ]; then
    expect_eq "$what: old base image" "$(cat "$DATA/base.qcow2")" "old image"
  else
    [ ! -e "$DATA/base.qcow2" ] || fail "$what: a base image appeared"
  fi
  expect_eq "$what: files beside the base image" "$(ls -A "$DATA" | grep -v -x -e base.qcow2 -e run-vm || true)" ""
  expect_eq "$what: runner link" "$(readlink "$DATA/run-vm")" /old/runner
  expect_eq "$what: no runner build" "$(calls nix)" $((before + 1))
  cp_pid=$(cat "$CALLS/cp.pid")
  ! kill -0 "$cp_pid" 2>/dev/null || fail "$what: cp ($cp_pid) is still running"
done <<<"$cases"

# A partial copy left by a rebuild that was killed outright is not used
# and is replaced by the next rebuild's copy.
printf 'leftover' >"$DATA/base.qcow2.partial"
stub cp 'printf "new image\n" >"$2"'
run_tesk rebuild
expect_eq "after a leftover: status" "$RC" 0
expect_eq "after a leftover: new image" "$(cat "$DATA/base.qcow2")" "new image"
[ ! -e "$DATA/base.qcow2.partial" ] || fail "the leftover is still there"
