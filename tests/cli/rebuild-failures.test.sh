#!/bin/bash
# Every failure of rebuild: one [ERROR] line, status 1, and exactly what each
# step leaves behind. nix is the real one where it can produce the failure.
source "$(dirname "$0")/lib.sh"
use_real_nix

FIXTURE="$TESK_SOURCE_DIR/tests/fixtures/flake"
REAL_NIX=$(command -v nix)
STAMP=$(basename "$T")
mkdir -p "$T/empty"
cd "$T/empty"

# fresh NAME: a new HOME (and the lib's path variables) for one case.
fresh() {
  export HOME="$T/$1"
  mkdir -p "$HOME"
  STATE="$HOME/.local/state/tesk" DATA="$HOME/.local/share/tesk"
  CACHE="$HOME/.cache/tesk" CONF="$HOME/.config/tesk"
  rm -f "$CALLS"/*
}

# old_artefacts: a base image and a runner link from an earlier rebuild.
old_artefacts() {
  mkdir -p "$DATA"
  printf 'old image\n' >"$DATA/base.qcow2"
  ln -s /old/runner "$DATA/run-vm"
}
expect_old_base() { expect_eq "old base image" "$(cat "$DATA/base.qcow2")" "old image"; }
expect_old_runner() { expect_eq "old runner link" "$(readlink "$DATA/run-vm")" /old/runner; }
expect_no_partial() {
  local left
  left=$(ls -A "$DATA" | grep -v -x -e base.qcow2 -e run-vm || true)
  [ -z "$left" ] || fail "files left beside the base image: $left"
}

expect_failure() {
  local what=$1 stdout=$2 error=$3
  expect_eq "$what: status" "$RC" 1
  expect_eq "$what: stdout" "$OUT" "$stdout"
  case "$ERR" in
    *"[ERROR] $error"$'\n') ;;
    *) fail "$what: stderr does not end in the error line '[ERROR] $error': $ERR" ;;
  esac
  expect_eq "$what: error lines" "$(grep -c '^\[ERROR\]' <<<"$ERR")" 1
}

HEAD="[INFO] Rebuilding base VM image...
"
BUILD="$HEAD[INFO] Building disk image from flake...
"
COPY="$BUILD[INFO] Copying qcow2 image to base image location...
"
RUNNER="$COPY[INFO] Base disk image built successfully
[INFO] Building VM runner script from flake...
"

# No user flake and no default flake anywhere: nothing is built.
fresh no-default
stub nix
run_tesk rebuild
expect_failure "no default flake" "$HEAD" \
  "Failed to ensure user flake: default flake not found - please copy a flake to $CONF/flake"
expect_eq "ERR is the line alone" "$ERR" \
  "[ERROR] Failed to ensure user flake: default flake not found - please copy a flake to $CONF/flake
"
expect_eq "nix not run" "$(calls nix)" 0
[ ! -e "$CONF/flake" ] || fail "the flake directory was created"
rm "$STUBS/nix"

# A file where a data directory's parent should be.
fresh dirs
mkdir -p "$HOME/.local"
echo x >"$HOME/.local/share"
run_tesk rebuild
expect_failure "EnsureDirs" "$HEAD" \
  "Failed to create directories: mkdir $HOME/.local/share: not a directory"

# The user flake directory cannot be created (a file in its place).
fresh flakedir
mkdir -p "$T/fake-default/flake/default-vm" "$CONF"
echo '{}' >"$T/fake-default/flake/default-vm/flake.nix"
echo x >"$CONF/flake"
(cd "$T/fake-default" && run_tesk rebuild && declare -p OUT ERR RC >"$T/result")
source "$T/result"
expect_failure "flake dir" "$HEAD[INFO] Copying default flake to user config...
" "Failed to ensure user flake: failed to create flake directory: mkdir $CONF/flake: not a directory"

# nix not on the search path.
fresh nonix
"$FIXTURE/variant.sh" "$CONF/flake"
old_artefacts
set +e
PATH="$T/nowhere" "$TESK_BIN" rebuild >"$T/stdout" 2>"$T/stderr" </dev/null
RC=$?
set -e
OUT=$(cat "$T/stdout") ERR=$(cat "$T/stderr")
OUT+=$'\n' ERR+=$'\n'
expect_failure "nix missing" "$BUILD" "Failed to build disk image: exec nix: no such file or directory"
expect_old_base
expect_old_runner

# The disk-image build fails: its own log reaches stderr first.
fresh buildfails
"$FIXTURE/variant.sh" "$CONF/flake" "imageFile=/nonexistent/$STAMP" "stamp=$STAMP"
old_artefacts
run_tesk rebuild
expect_failure "build fails" "$BUILD" "Failed to build disk image: exit status 1"
expect_contains "nix's own message" "$ERR" "nonexistent/$STAMP"
expect_old_base
expect_old_runner

# nix ended by a signal.
fresh signal
"$FIXTURE/variant.sh" "$CONF/flake"
stub nix 'kill -KILL $$'
run_tesk rebuild
expect_failure "nix killed" "$BUILD" "Failed to build disk image: signal: killed"
rm "$STUBS/nix"

# The build result holds no nixos.qcow2.
fresh noqcow
"$FIXTURE/variant.sh" "$CONF/flake" imageName=other.qcow2 "stamp=$STAMP"
old_artefacts
run_tesk rebuild
expect_failure "no nixos.qcow2" "$COPY" \
  "Built image missing nixos.qcow2 at $STATE/disk-image-result/nixos.qcow2"
expect_old_base
expect_old_runner
[ -e "$STATE/disk-image-result/other.qcow2" ] || fail "the build result was not linked"

# A status failure other than "does not exist" is not acted on: here a
# symbolic-link loop, which the copy then trips over.
fresh loop
"$FIXTURE/variant.sh" "$CONF/flake"
old_artefacts
stub nix 'mkdir -p "$4" && ln -s nixos.qcow2 "$4/nixos.qcow2"'
run_tesk rebuild
expect_failure "stat loop" "$COPY" "Failed to copy base image: exit status 1"
expect_old_base
expect_no_partial
expect_old_runner
rm "$STUBS/nix"

# cp fails after writing part of the copy: the old base image stays, the
# part is removed, the runner link is untouched. Without an old image there
# is still none afterwards.
fresh cpfails
"$FIXTURE/variant.sh" "$CONF/flake" "stamp=$STAMP"
old_artefacts
stub cp 'printf partial >"$2"; echo "cp: something went wrong" >&2; exit 4'
run_tesk rebuild
expect_failure "cp fails" "$COPY" "Failed to copy base image: exit status 4"
case "$ERR" in *"something went wrong"*) fail "cp's own message was not discarded" ;; esac
expect_old_base
expect_no_partial
expect_old_runner
rm "$DATA/base.qcow2"
run_tesk rebuild
expect_failure "cp fails, no old image" "$COPY" "Failed to copy base image: exit status 4"
[ ! -e "$DATA/base.qcow2" ] || fail "a base image appeared: $(cat "$DATA/base.qcow2")"
expect_no_partial
rm "$STUBS/cp"

# The flake has no #vm: new base image, old runner link untouched.
fresh novm
"$FIXTURE/variant.sh" "$CONF/flake" withVm=false "stamp=$STAMP"
old_artefacts
run_tesk rebuild
expect_failure "no #vm" "$RUNNER" "Failed to build VM runner: exit status 1"
expect_contains "nix's message" "$ERR" "does not provide attribute"
expect_contains "new base image" "$(cat "$DATA/base.qcow2")" "stamp $STAMP"
expect_old_runner

# The runner link cannot be made: a non-empty directory stands in its place.
fresh symlink
"$FIXTURE/variant.sh" "$CONF/flake" "stamp=$STAMP"
mkdir -p "$DATA/run-vm/keep"
run_tesk rebuild
expect_failure "symlink" "$RUNNER" \
  "Failed to create VM runner symlink: symlink $STATE/vm-runner-result $DATA/run-vm: file exists"
[ -f "$DATA/base.qcow2" ] || fail "no new base image"
[ -d "$DATA/run-vm/keep" ] || fail "the directory was touched"
