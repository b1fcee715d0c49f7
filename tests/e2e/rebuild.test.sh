#!/bin/bash
# rebuild with the real nix from a flake whose #default is the test guest
# image: the base image is the built one, the VM boots from it and runs a
# command; a rebuild of another image while it runs leaves it and its overlay alone, says that
# the next start makes a fresh overlay and ends with the restart notice; the
# next start replaces the overlay and boots a fresh disk.
set -uo pipefail
# nix without a daemon builds only as the owner of the store (root here).
export TESK_GUEST_KEEP_ROOT=1
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
command -v nix >/dev/null || tesk_guest_skip "nix is not installed"

image=$(tesk_guest_image)
state=$(tesk_state_dir)
data="$HOME/.local/share/tesk"

# The base image must come from the rebuild, not from the set-up.
rm -f "$data/base.qcow2"
export NIX_CONFIG=$'experimental-features = nix-command flakes\nsubstituters =\nsandbox = false\nbuild-users-group =\nflake-registry =\n'
"$TESK_SOURCE_DIR/tests/fixtures/flake/variant.sh" "$HOME/.config/tesk/flake" "imageFile=$image" "stamp=e2e-$(image_identity "$image")"

out=$(tesk rebuild) || fail "rebuild failed"
case "$out" in *"[INFO] Rebuild complete!"*) ;; *) fail "no completion line: $out" ;; esac
cmp "$image" "$data/base.qcow2" || fail "the base image is not the built image"
[ "$(readlink "$data/run-vm")" = "$state/vm-runner-result" ] || fail "runner link: $(readlink "$data/run-vm")"

# run registers the directory and boots the rebuilt image (once more if the
# boot hung).
mkdir -p "$HOME/project"
echo "from the host" >"$HOME/project/note"
got=$(cd "$HOME/project" && tesk_retry_boot "$HOME/run.err" tesk run cat note)
rc=$?
((rc == 0)) || fail "run on the rebuilt image failed: $(cat "$HOME/run.err")"
[ "${got##*$'\n'}" = "from the host" ] || fail "run printed '$got'"
tesk_guest_ssh 'echo written-before-rebuild >/root/marker && sync' || fail "could not write in the guest"

inode=$(stat -c %i "$state/tesk-dev.qcow2")
# The overlay is kept for a base image with the same content; the second
# rebuild builds another image (an overlay on the first, so other bytes).
qemu-img create -q -f qcow2 -b "$image" -F qcow2 "$HOME/image2.qcow2" || fail "cannot make the second image"
"$TESK_SOURCE_DIR/tests/fixtures/flake/variant.sh" "$HOME/.config/tesk/flake" "imageFile=$HOME/image2.qcow2" stamp=e2e2
out=$(tesk rebuild) || fail "rebuild while running failed"
case "$out" in
  *"[INFO] Rebuild complete!
[INFO] The next start creates a fresh overlay on the new base image: the guest's disk is reset
[WARN] VM is currently running

The new base image will only take effect after restarting the VM:
  tesk stop
  tesk start") ;;
  *) fail "unexpected output of a rebuild while running: $out" ;;
esac
tesk_guest_vm_pid >/dev/null || fail "the rebuild stopped the VM"
[ "$(stat -c %i "$state/tesk-dev.qcow2")" = "$inode" ] || fail "the overlay of the running VM was replaced"
# The VM keeps working on its disk, and what it writes still lands there.
tesk_guest_ssh 'cat /root/marker' | grep -qx written-before-rebuild || fail "the running guest lost its disk"
tesk_guest_ssh 'echo written-after-rebuild >/root/marker2 && sync' || fail "could not write after the rebuild"

tesk stop >/dev/null || fail "stop failed"
out=$(tesk_start_retry) || fail "start after the rebuild failed"
case "$out" in
  *"[INFO] The base image has changed since the overlay was created: the guest's disk is reset to a fresh overlay
[INFO] Creating overlay image backed by base image..."*) ;;
  *) fail "the start after the rebuild did not reset the overlay: $out" ;;
esac
if tesk_guest_ssh 'test -e /root/marker || test -e /root/marker2'; then
  fail "the new boot still sees the old overlay's files"
fi
tesk stop >/dev/null || fail "final stop failed"
echo "PASS rebuild"
