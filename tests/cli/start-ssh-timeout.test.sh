# A guest that never accepts the login: after the 2-minute readiness wait the
# VM is killed and both state files are removed; a guest that printed
# nothing on its serial console is pointed out first. Takes about 2 minutes.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
export FAKE_PROBE_STATUS=5

t0=$(date +%s)
run_tesk start
elapsed=$(( $(date +%s) - t0 ))
expect_eq "status" "$RC" 1
expect_eq "error" "$ERR" "[ERROR] VM started but SSH not available: SSH did not become available within 2m0s
"
[ "$elapsed" -ge 120 ] && [ "$elapsed" -le 125 ] || fail "gave up after $elapsed s"
# About one probe a second.
probes=$(calls sshpass)
[ "$probes" -ge 100 ] && [ "$probes" -le 121 ] || fail "$probes probes"

vm=$(tail -n 1 "$FAKE_VM_PIDS")
for i in $(seq 50); do kill -0 "$vm" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$vm" 2>/dev/null; then fail "VM $vm still running"; fi
[ ! -e "$STATE/vm.pid" ] || fail "PID file left"
[ ! -e "$STATE/ssh.port" ] || fail "port file left"
case "$OUT" in *"VM started successfully"*) fail "reported success" ;; esac
# The stand-in QEMU writes no serial log at all.
expect_eq "warning" "$(grep -F '[WARN]' <<<"$OUT")" "[WARN] The guest printed nothing to its serial log $STATE/serial.log (accel = \"kvm\"); where KVM cannot run it, set accel = \"tcg\" in the vm table of tesk.toml or TESK_ACCEL=tcg"
