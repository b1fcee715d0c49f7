# A guest that never accepts the login: after the readiness wait the VM is
# killed and both state files are removed; a guest that printed nothing on
# its serial console is pointed out first. The wait is shortened to 3 s
# through boot_timeout (the probes stay 100 ms apart, as in the first 30 s
# of the usual wait); the end-to-end test of a refused login runs the usual
# 2 minutes.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
export FAKE_PROBE_STATUS=5
mkdir -p "$CONF"
printf '[vm]\nboot_timeout = 3\n' >"$CONF/tesk.toml"

t0=$(date +%s)
run_tesk start
elapsed=$(( $(date +%s) - t0 ))
expect_eq "status" "$RC" 1
expect_eq "error" "$ERR" "[ERROR] VM started but SSH not available: SSH did not become available within 3s
"
[ "$elapsed" -ge 3 ] && [ "$elapsed" -le 8 ] || fail "gave up after $elapsed s"
# A probe, then 100 ms, and again: at most 31 in 3 s, and more than one a
# second.
probes=$(calls sshpass)
[ "$probes" -ge 5 ] && [ "$probes" -le 31 ] || fail "$probes probes"

vm=$(tail -n 1 "$FAKE_VM_PIDS")
for i in $(seq 50); do kill -0 "$vm" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$vm" 2>/dev/null; then fail "VM $vm still running"; fi
[ ! -e "$STATE/vm.pid" ] || fail "PID file left"
[ ! -e "$STATE/ssh.port" ] || fail "port file left"
case "$OUT" in *"VM started successfully"*) fail "reported success" ;; esac
# The stand-in QEMU writes no serial log at all.
expect_eq "warning" "$(grep -F '[WARN]' <<<"$OUT")" "[WARN] The guest printed nothing to its serial log $STATE/serial.log (accel = \"kvm\"); where KVM cannot run it, set accel = \"tcg\" in the vm table of tesk.toml or TESK_ACCEL=tcg"
