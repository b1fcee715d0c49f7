#!/bin/bash
# A rebuild while the VM runs: every step completes, the VM is not stopped,
# the overlay it has open is left alone, and the closing lines say that the
# next start makes a fresh overlay, then give the restart notice; status 0.
# That next start replaces the overlay, the one after it keeps the new one.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/vm-stubs.sh"
use_real_nix

"$TESK_SOURCE_DIR/tests/fixtures/flake/variant.sh" "$CONF/flake" "stamp=$(basename "$T")"
vm_stubs
mkdir -p "$DATA"
printf 'old image\n' >"$DATA/base.qcow2"
OVERLAY="$STATE/tesk-dev.qcow2"

run_tesk start
[ "$RC" = 0 ] || fail "first start: status $RC: $ERR"
printf 'written by the guest\n' >"$OVERLAY"
inode=$(stat -c %i "$OVERLAY")
exec 7<"$OVERLAY"   # the "VM" holds its disk open
vm_pid=$(cat "$STATE/vm.pid")

run_tesk rebuild
expect_eq "status" "$RC" 0
expect_eq "stdout" "$OUT" "[INFO] Rebuilding base VM image...
[INFO] Building disk image from flake...
[INFO] Copying qcow2 image to base image location...
[INFO] Base disk image built successfully
[INFO] Building VM runner script from flake...
[INFO] VM runner script built successfully
[INFO] Rebuild complete!
[INFO] The next start creates a fresh overlay on the new base image: the guest's disk is reset
[WARN] VM is currently running

The new base image will only take effect after restarting the VM:
  tesk stop
  tesk start

"
kill -0 "$vm_pid" 2>/dev/null || fail "the VM was stopped"
[ -e "$STATE/vm.pid" ] || fail "the PID file was removed"
expect_eq "the overlay is the same file" "$(stat -c %i "$OVERLAY")" "$inode"
expect_eq "the overlay keeps the guest's writes" "$(cat "$OVERLAY")" "written by the guest"
expect_eq "the open disk still reads" "$(cat <&7)" "written by the guest"
expect_contains "new base image" "$(cat "$DATA/base.qcow2")" "stamp $(basename "$T")"

run_tesk stop
expect_eq "stop" "$RC" 0
run_tesk start
expect_eq "start after the rebuild" "$RC" 0
expect_contains "reset announced" "$OUT" "[INFO] Starting VM...
[INFO] The base image's file has changed since the overlay was created: comparing its content...
[INFO] The base image has changed since the overlay was created: the guest's disk is reset to a fresh overlay
[INFO] Creating overlay image backed by base image...
"
expect_eq "qemu-img ran again" "$(calls qemu-img)" 2
expect_eq "the fresh overlay" "$(cat "$OVERLAY")" ""

run_tesk stop
run_tesk start
expect_eq "third start" "$RC" 0
case "$OUT" in *"base image has changed"* | *"Creating overlay"*) fail "the fresh overlay was replaced: $OUT" ;; esac
expect_eq "qemu-img not run again" "$(calls qemu-img)" 2
