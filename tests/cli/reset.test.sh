#!/bin/bash
# reset: stops a running VM first, deletes the overlay and the registry file,
# keeps everything else; each removal failure is one [ERROR] line.
source "$(dirname "$0")/lib.sh"

CLOSING="[INFO] Reset complete!

Next steps:
  - Run 'tesk start' to boot the VM with a fresh overlay

"

# Nothing to do.
run_tesk reset
expect_eq "empty status" "$RC" 0
expect_eq "empty stdout" "$OUT" "[INFO] Resetting VM state...
$CLOSING"
expect_eq "empty stderr" "$ERR" ""

# A running VM, an overlay, a registry and the files that must stay.
stub sshpass 'exit 255'
# The VM notes what still existed when it was told to stop.
start_fake_vm 'ls "'"$STATE"'" >"'"$T"'/at-stop"'
printf '2222' >"$STATE/ssh.port"
printf 'overlay' >"$STATE/tesk-dev.qcow2"
printf '{}' >"$STATE/workspaces.json"
mkdir -p "$DATA" "$CONF/flake" "$CACHE/cargo-home"
keep=("$DATA/base.qcow2" "$DATA/run-vm" "$CONF/flake/flake.nix" "$CONF/tesk.toml"
      "$STATE/serial.log" "$CACHE/cargo-home/x")
for f in "${keep[@]}"; do echo keep >"$f"; done
ln -s /nix/store/x "$STATE/vm-runner-result"

run_tesk reset
expect_eq "running status" "$RC" 0
expect_eq "running stdout" "$OUT" "[INFO] Resetting VM state...
[INFO] Stopping VM...
[INFO] Deleting overlay: $STATE/tesk-dev.qcow2
[INFO] Deleting workspaces registry: $STATE/workspaces.json
$CLOSING"
expect_eq "running stderr" "$ERR" ""
! fake_vm_alive || fail "the VM is still running"
grep -qx tesk-dev.qcow2 "$T/at-stop" && grep -qx workspaces.json "$T/at-stop" ||
  fail "the VM was stopped after the deletions: $(cat "$T/at-stop" 2>/dev/null)"
for f in vm.pid ssh.port tesk-dev.qcow2 workspaces.json; do
  [ ! -e "$STATE/$f" ] || fail "$f is still there"
done
for f in "${keep[@]}"; do [ -f "$f" ] || fail "$f was removed"; done
[ -L "$STATE/vm-runner-result" ] || fail "a build link was removed"

# Removal failures: a non-empty directory in the place of the file.
mkdir -p "$STATE/tesk-dev.qcow2/x"
printf '{}' >"$STATE/workspaces.json"
run_tesk reset
expect_eq "overlay failure status" "$RC" 1
expect_eq "overlay failure stdout" "$OUT" "[INFO] Resetting VM state...
[INFO] Deleting overlay: $STATE/tesk-dev.qcow2
"
expect_eq "overlay failure stderr" "$ERR" \
  "[ERROR] Failed to delete overlay: remove $STATE/tesk-dev.qcow2: directory not empty
"
[ -f "$STATE/workspaces.json" ] || fail "the registry was removed after the overlay failed"

# An empty directory counts as removable; the registry's failure follows.
rmdir "$STATE/tesk-dev.qcow2/x"
rm "$STATE/workspaces.json"
mkdir -p "$STATE/workspaces.json/x"
run_tesk reset
expect_eq "registry failure status" "$RC" 1
expect_eq "registry failure stdout" "$OUT" "[INFO] Resetting VM state...
[INFO] Deleting overlay: $STATE/tesk-dev.qcow2
[INFO] Deleting workspaces registry: $STATE/workspaces.json
"
expect_eq "registry failure stderr" "$ERR" \
  "[ERROR] Failed to delete workspaces: remove $STATE/workspaces.json: directory not empty
"
[ ! -e "$STATE/tesk-dev.qcow2" ] || fail "the overlay directory is still there"
