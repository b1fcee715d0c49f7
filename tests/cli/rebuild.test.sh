#!/bin/bash
# A successful rebuild with the real nix and cp: the user flake is seeded from
# the default flake (with and without flake.lock), both outputs are built with
# the exact argument vectors and streams, the base image is an independent
# copy, the runner link points at the build link, and a second rebuild
# replaces a read-only base image and leaves the overlay alone.
source "$(dirname "$0")/lib.sh"
use_real_nix

FIXTURE="$TESK_SOURCE_DIR/tests/fixtures/flake"
REAL_NIX=$(command -v nix)
REAL_CP=$(command -v cp)
# Unique per run, so that nix really builds and prints the build log.
STAMP=$(basename "$T")

# Stand-ins that record the argument vector and where fds 0-2 point, then
# run the real program.
record_fds='fds=$(for fd in 0 1 2; do printf "fd%s=%s\n" $fd "$(readlink /proc/$$/fd/$fd)"; done); printf "%s\n" "$fds" >>"$TESK_TEST_CALLS/$(basename "$0").fds"'
stub nix "$record_fds; exec $REAL_NIX \"\$@\""
stub cp "$record_fds; exec $REAL_CP \"\$@\""

# A working directory whose flake/default-vm is the default flake.
WORK="$T/work"
"$FIXTURE/variant.sh" "$WORK/flake/default-vm" "stamp=$STAMP-a"
printf '{"nodes":{"root":{}},"root":"root","version":7}\n' >"$WORK/flake/default-vm/flake.lock"
echo "not copied" >"$WORK/flake/default-vm/README"
cd "$WORK"

printf 'must not reach nix\n' >"$T/input"
run_tesk_stdin "$T/input" rebuild
expect_eq "status" "$RC" 0
expect_eq "stdout" "$OUT" "[INFO] Rebuilding base VM image...
[INFO] Copying default flake to user config...
[INFO] Default flake copied to $CONF/flake
[INFO] Building disk image from flake...
[INFO] Copying qcow2 image to base image location...
[INFO] Base disk image built successfully
[INFO] Building VM runner script from flake...
[INFO] VM runner script built successfully
[INFO] Rebuild complete!
"
# nix's build log reached the tool's own standard error.
expect_contains "build log" "$ERR" "test-disk-image> test disk image $STAMP-a built"
case "$ERR" in *"[ERROR]"*) fail "an error was reported: $ERR" ;; esac

# Seeding copied exactly flake.nix and flake.lock.
cmp "$WORK/flake/default-vm/flake.nix" "$CONF/flake/flake.nix" || fail "flake.nix differs"
cmp "$WORK/flake/default-vm/flake.lock" "$CONF/flake/flake.lock" || fail "flake.lock differs"
[ ! -e "$CONF/flake/README" ] || fail "README was copied"
expect_eq "flake dir mode" "$(stat -c %a "$CONF/flake")" 755
expect_eq "flake.nix mode" "$(stat -c %a "$CONF/flake/flake.nix")" 644

# Argument vectors, in order, and streams.
expect_eq "nix calls" "$(calls nix)" 2
expect_eq "nix #default" "$(call_args nix 1)" "build
$CONF/flake#default
--out-link
$STATE/disk-image-result
-L"
expect_eq "nix #vm" "$(call_args nix 2)" "build
$CONF/flake#vm
--out-link
$STATE/vm-runner-result
-L"
expect_eq "nix streams" "$(cat "$CALLS/nix.fds")" "fd0=/dev/null
fd1=$T/stdout
fd2=$T/stderr
fd0=/dev/null
fd1=$T/stdout
fd2=$T/stderr"
expect_eq "cp calls" "$(calls cp)" 1
# cp writes beside the base image; the copy is moved into place afterwards.
expect_eq "cp args" "$(call_args cp)" "$STATE/disk-image-result/nixos.qcow2
$DATA/base.qcow2.partial"
expect_eq "cp streams" "$(cat "$CALLS/cp.fds")" "fd0=/dev/null
fd1=/dev/null
fd2=/dev/null"

# Results: an independent copy of the image and a link to the build link.
[ -L "$STATE/disk-image-result" ] || fail "no disk-image-result link"
[ -f "$DATA/base.qcow2" ] && [ ! -L "$DATA/base.qcow2" ] || fail "base.qcow2 is not a regular file"
cmp "$STATE/disk-image-result/nixos.qcow2" "$DATA/base.qcow2" || fail "base image differs from the build"
expect_eq "runner link" "$(readlink "$DATA/run-vm")" "$STATE/vm-runner-result"
expect_contains "runner" "$(cat "$DATA/run-vm/bin/run-test-vm")" "test VM runner $STAMP-a"
for d in "$CACHE/cargo-home" "$CACHE/cargo-target" "$CACHE/pnpm-store" "$CACHE/sccache"; do
  [ -d "$d" ] || fail "$d was not created"
done

# Second rebuild, VM stopped, from a changed user flake. The old base image
# came read-only out of the store; a hard link to it shows that it was
# replaced rather than written over. An overlay without a record of its base
# image is kept, and no fresh overlay is announced.
chmod 0444 "$DATA/base.qcow2"
ln "$DATA/base.qcow2" "$T/old-base"
old_image=$(cat "$T/old-base")
printf 'overlay\n' >"$STATE/tesk-dev.qcow2"
"$FIXTURE/variant.sh" "$CONF/flake" "stamp=$STAMP-b"
run_tesk rebuild
expect_eq "second status" "$RC" 0
expect_eq "second stdout" "$OUT" "[INFO] Rebuilding base VM image...
[INFO] Building disk image from flake...
[INFO] Copying qcow2 image to base image location...
[INFO] Base disk image built successfully
[INFO] Building VM runner script from flake...
[INFO] VM runner script built successfully
[INFO] Rebuild complete!
"
expect_eq "the overlay is kept" "$(cat "$STATE/tesk-dev.qcow2")" "overlay"
[ ! -e "$DATA/base.qcow2.partial" ] || fail "a partial copy is left"
expect_eq "old image untouched" "$(cat "$T/old-base")" "$old_image"
expect_contains "new base image" "$(cat "$DATA/base.qcow2")" "stamp $STAMP-b"
expect_eq "runner link again" "$(readlink "$DATA/run-vm")" "$STATE/vm-runner-result"
expect_contains "new runner" "$(cat "$DATA/run-vm/bin/run-test-vm")" "test VM runner $STAMP-b"
# The user's flake.lock stays (the default flake is not consulted again).
cmp "$WORK/flake/default-vm/flake.lock" "$CONF/flake/flake.lock" || fail "flake.lock changed"

# A fresh user whose default flake has no flake.lock: only flake.nix is copied.
export HOME="$T/home2"
mkdir -p "$HOME"
rm "$WORK/flake/default-vm/flake.lock"
run_tesk rebuild
expect_eq "no-lock status" "$RC" 0
expect_contains "no-lock stdout" "$OUT" "[INFO] Copying default flake to user config...
[INFO] Default flake copied to $HOME/.config/tesk/flake
"
expect_eq "no-lock flake dir" "$(ls -A "$HOME/.config/tesk/flake")" "flake.nix"
[ -f "$HOME/.local/share/tesk/base.qcow2" ] || fail "no base image for the second user"
