#!/bin/bash
# rebuild with the real nix from a flake whose #default is the test guest
# image: the base image is the built one, the VM boots from it and runs a
# command; a rebuild while it runs leaves it running, ends with the restart
# notice and discards the overlay, and the next start boots a fresh one.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
command -v nix >/dev/null || tesk_guest_skip "nix is not installed"

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
image=$(tesk_guest_image)
state="$HOME/.local/state/tesk"
data="$HOME/.local/share/tesk"

# The base image must come from the rebuild, not from the set-up.
rm -f "$data/base.qcow2"
export NIX_CONFIG=$'experimental-features = nix-command flakes\nsubstituters =\nsandbox = false\nbuild-users-group =\nflake-registry =\n'
"$TESK_SOURCE_DIR/tests/fixtures/flake/variant.sh" "$HOME/.config/tesk/flake" "imageFile=$image" stamp=e2e

out=$(tesk rebuild) || fail "rebuild failed"
case "$out" in *"[INFO] Rebuild complete!"*) ;; *) fail "no completion line: $out" ;; esac
cmp "$image" "$data/base.qcow2" || fail "the base image is not the built image"
[ "$(readlink "$data/run-vm")" = "$state/vm-runner-result" ] || fail "runner link: $(readlink "$data/run-vm")"

# run registers the directory and boots the rebuilt image (once more if the
# boot hung).
mkdir -p "$HOME/project"
echo "from the host" >"$HOME/project/note"
for attempt in 1 2; do
  got=$(cd "$HOME/project" && tesk run cat note 2>"$HOME/run.err")
  rc=$?
  ((rc == 0)) || ! grep -q 'SSH not available' "$HOME/run.err" && break
done
((rc == 0)) || fail "run on the rebuilt image failed: $(cat "$HOME/run.err")"
[ "${got##*$'\n'}" = "from the host" ] || fail "run printed '$got'"
tesk_guest_ssh 'echo written-before-rebuild >/root/marker && sync' || fail "could not write in the guest"

out=$(tesk rebuild) || fail "rebuild while running failed"
case "$out" in
  *"[INFO] Removed overlay $state/tesk-dev.qcow2: the next start creates a fresh one from the new base image"*"[WARN] VM is currently running

The new base image will only take effect after restarting the VM:
  tesk stop
  tesk start") ;;
  *) fail "unexpected output of a rebuild while running: $out" ;;
esac
tesk_guest_vm_pid >/dev/null || fail "the rebuild stopped the VM"
[ ! -e "$state/tesk-dev.qcow2" ] || fail "the overlay is still there"
# The VM keeps working on the disk it has open.
tesk_guest_ssh 'cat /root/marker' | grep -qx written-before-rebuild || fail "the running guest lost its disk"

tesk stop >/dev/null || fail "stop failed"
tesk_start_retry || fail "start after the rebuild failed"
if tesk_guest_ssh 'test -e /root/marker'; then fail "the new boot still sees the old overlay's file"; fi
tesk stop >/dev/null || fail "final stop failed"
echo "PASS rebuild"
