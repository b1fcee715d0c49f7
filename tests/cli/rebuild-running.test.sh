#!/bin/bash
# A rebuild while the VM runs: every step completes, the VM is not stopped,
# the stale overlay is removed (the VM keeps the disk it has open), and the
# output ends with the closing notice; status 0.
source "$(dirname "$0")/lib.sh"
use_real_nix

"$TESK_SOURCE_DIR/tests/fixtures/flake/variant.sh" "$CONF/flake" "stamp=$(basename "$T")"
stub sshpass 'exit 255'
start_fake_vm
printf 'overlay in use\n' >"$STATE/tesk-dev.qcow2"
exec 7<"$STATE/tesk-dev.qcow2"   # the "VM" holds its disk open

run_tesk rebuild
expect_eq "status" "$RC" 0
expect_eq "stdout" "$OUT" "[INFO] Rebuilding base VM image...
[INFO] Building disk image from flake...
[INFO] Copying qcow2 image to base image location...
[INFO] Base disk image built successfully
[INFO] Removed overlay $STATE/tesk-dev.qcow2: the next start creates a fresh one from the new base image
[INFO] Building VM runner script from flake...
[INFO] VM runner script built successfully
[INFO] Rebuild complete!
[WARN] VM is currently running

The new base image will only take effect after restarting the VM:
  tesk stop
  tesk start

"
fake_vm_alive || fail "the VM was stopped"
[ -e "$STATE/vm.pid" ] || fail "the PID file was removed"
[ ! -e "$STATE/tesk-dev.qcow2" ] || fail "the overlay is still there"
expect_eq "the open disk still reads" "$(cat <&7)" "overlay in use"
expect_eq "no login attempted" "$(calls sshpass)" 0
