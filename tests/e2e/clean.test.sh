#!/bin/bash
# clean on a running guest, confirmed through a pipe: the VM is stopped, the
# four directories are gone, and status reports the VM stopped.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

dirs=("$HOME/.local/share/tesk" "$(tesk_state_dir)" "$HOME/.cache/tesk" "$HOME/.config/tesk")

tesk_start_retry || fail "start failed"
pid=$(tesk_guest_vm_pid) || fail "no VM process"

out=$(printf 'n\n' | tesk clean) || fail "cancelled clean failed"
case "$out" in *"[INFO] Clean cancelled") ;; *) fail "not cancelled: $out" ;; esac
tesk_guest_vm_pid >/dev/null || fail "a cancelled clean stopped the VM"

out=$(printf 'y\n' | tesk clean) || fail "clean failed: $out"
case "$out" in
  *"[y/N] [INFO] Stopping VM..."*"[INFO] TESK cleaned successfully!"*) ;;
  *) fail "unexpected output: $out" ;;
esac
for d in "${dirs[@]}"; do [ ! -e "$d" ] || fail "$d is still there"; done
# Gone, or an unreaped zombie with no command line.
[ -z "$({ tr -d '\0' <"/proc/$pid/cmdline"; } 2>/dev/null)" ] || fail "the VM still runs"
status=$(tesk status) || fail "status failed"
[ "$status" = "VM Status: Stopped

Mounted Workspaces:
  (none)" ] || fail "status after clean: $status"
echo "PASS clean"
