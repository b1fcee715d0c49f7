#!/bin/bash
# reset and clean take the locks a start holds: issued during a boot, they
# wait for it and then stop the VM it booted.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
WAIT_LINE="[INFO] Waiting for another tesk command to finish..."

# reset and clean during a boot: they wait for it, then stop the VM it
# booted; no VM is left running on a deleted overlay or state directory.
while IFS='|' read -r cmd input; do
  base_image
  rm -f "$CALLS/qemu-launch"
  FAKE_QEMU_DELAY=1 "$TESK_BIN" start >"$T/start.out" 2>&1 </dev/null &
  starter=$!
  while [ ! -e "$CALLS/qemu-launch" ]; do sleep 0.02; done
  run_tesk_piped "$input" "$cmd"
  wait "$starter" || fail "start beside $cmd failed: $(cat "$T/start.out")"
  expect_eq "$cmd during boot: status ($ERR)" "$RC" 0
  expect_contains "$cmd during boot: waited" "$ERR" "$WAIT_LINE"
  expect_contains "$cmd during boot: stopped the VM" "$OUT" "[INFO] Stopping VM..."
  expect_eq "$cmd during boot: VMs left" "$(fake_vms_alive)" 0
  [ ! -e "$STATE/tesk-dev.qcow2" ] || fail "$cmd during boot: the overlay is still there"
done <<'EOF'
reset|
clean|y
EOF

