#!/bin/bash
# reset on a running guest: stops it first, deletes the overlay and the
# registry, keeps the base image; the next start boots a fresh overlay.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
data="$HOME/.local/share/tesk"

# run registers the directory and boots the VM (once more if the boot hung).
mkdir -p "$HOME/project"
(cd "$HOME/project" && tesk_retry_boot "$HOME/run.err" tesk run 'touch /root/marker && sync') >/dev/null
rc=$?
((rc == 0)) || fail "run failed: $(cat "$HOME/run.err")"
pid=$(tesk_guest_vm_pid) || fail "no VM process"
[ -f "$state/workspaces.json" ] || fail "the run did not register the directory"

out=$(tesk reset) || fail "reset failed: $out"
expected="[INFO] Resetting VM state...
[INFO] Stopping VM...
[INFO] Deleting overlay: $state/tesk-dev.qcow2
[INFO] Deleting workspaces registry: $state/workspaces.json
[INFO] Reset complete!

Next steps:
  - Run 'tesk start' to boot the VM with a fresh overlay"
[ "$out" = "$expected" ] || fail "reset printed: $out"
# Gone, or an unreaped zombie with no command line.
[ -z "$({ tr -d '\0' <"/proc/$pid/cmdline"; } 2>/dev/null)" ] || fail "the VM still runs"
for f in vm.pid ssh.port tesk-dev.qcow2 workspaces.json; do
  [ ! -e "$state/$f" ] || fail "$f is still there"
done
[ -f "$data/base.qcow2" ] || fail "the base image was deleted"

tesk_start_retry || fail "start after reset failed"
if tesk_guest_ssh 'test -e /root/marker'; then fail "the fresh overlay still has the old file"; fi
tesk stop >/dev/null || fail "stop failed"
echo "PASS reset"
