# Every way tesk start can fail before the readiness wait, each from a fresh
# HOME: the message, what was run, and what is left behind.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"

fresh() {
  kill_fake_vms
  rm -rf "$HOME" "$CALLS"
  mkdir -p "$HOME" "$CALLS"
  unset FAKE_QEMU_MODE FAKE_QEMU_STDERR FAKE_NC_TAKEN FAKE_IMG_MODE FAKE_PID_DELAY
  vm_stubs
}

# No base image: the directories exist afterwards, nothing was run.
fresh
run_tesk start
expect_eq "no base image: status" "$RC" 1
expect_eq "no base image: output" "$OUT" "[INFO] Starting VM...
"
expect_eq "no base image: error" "$ERR" "[ERROR] base image not found at $DATA/base.qcow2 - run 'tesk rebuild' first
"
for d in "$DATA" "$STATE" "$CACHE" "$CONF" "$CACHE/cargo-home" "$CACHE/cargo-target" "$CACHE/pnpm-store" "$CACHE/sccache"; do
  [ -d "$d" ] || fail "no base image: $d not created"
done
expect_eq "no base image: programs run" "$(calls qemu-img)$(calls qemu-system-x86_64)$(calls nc)" 000

# qemu-img fails: its whole output, line break included, before the cause.
fresh
base_image
export FAKE_IMG_MODE=fail
run_tesk start
expect_eq "qemu-img: status" "$RC" 1
expect_eq "qemu-img: error" "$ERR" "[ERROR] failed to create overlay: qemu-img: Could not open backing file: Permission denied
: exit status 1
"
expect_contains "qemu-img: output" "$OUT" "[INFO] Creating overlay image backed by base image..."
expect_eq "qemu-img: QEMU runs" "$(calls qemu-system-x86_64)" 0

# QEMU fails: what it wrote to its standard error follows the exit status,
# on one line; nothing else is printed and the host key file is gone. Each
# case: how many launches | what QEMU writes | the error after "failed to
# start QEMU". A forward that cannot listen on the port that was found free
# is launched once more on the next port (where this stand-in's message no
# longer names the launch's port); any other failure is not.
for c in \
  "2|qemu-system-x86_64: -netdev user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22: Could not set up host forwarding rule 'tcp:127.0.0.1:2222-:22'
|: exit status 1: qemu-system-x86_64: -netdev user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22: Could not set up host forwarding rule 'tcp:127.0.0.1:2222-:22'" \
  "1|qemu-system-x86_64: warning: one
qemu-system-x86_64: -m lots: Parameter 'size' expects a non-negative number below 2^64

|: exit status 1: qemu-system-x86_64: warning: one; qemu-system-x86_64: -m lots: Parameter 'size' expects a non-negative number below 2^64" \
  "1||: exit status 1"; do
  fresh
  base_image
  mkdir -p "$STATE"
  echo stale >"$STATE/known_hosts"
  launches=${c%%|*}
  c=${c#*|}
  export FAKE_QEMU_MODE=fail FAKE_QEMU_STDERR="${c%%|*}"
  run_tesk start
  expect_eq "QEMU fails: status" "$RC" 1
  expect_eq "QEMU fails: error" "$ERR" "[ERROR] failed to start QEMU${c#*|}
"
  expect_eq "QEMU fails: launches" "$(calls qemu-system-x86_64)" "$launches"
  case "$OUT" in *"Waiting for VM to daemonize"*) fail "QEMU fails: waited for the daemon" ;; esac
  [ ! -e "$STATE/known_hosts" ] || fail "QEMU fails: known_hosts left"
  [ ! -e "$STATE/ssh.port" ] || fail "QEMU fails: port file written"
done

# All 100 ports answer.
fresh
base_image
export FAKE_NC_TAKEN=all
run_tesk start
expect_eq "ports: status" "$RC" 1
expect_eq "ports: error" "$ERR" "[ERROR] failed to find available SSH port: could not find available port after 100 attempts
"
expect_eq "ports: probes" "$(calls nc)" 100
expect_eq "ports: last probe" "$(call_args nc 100)" "-z
localhost
2321"
expect_eq "ports: QEMU runs" "$(calls qemu-system-x86_64)" 0

# QEMU exits 0 but no PID file appears: ten checks, half a second apart.
fresh
base_image
export FAKE_QEMU_MODE=nopid
t0=$(date +%s%N)
run_tesk start
elapsed=$(( ($(date +%s%N) - t0) / 1000000 ))
expect_eq "no PID file: status" "$RC" 1
expect_eq "no PID file: error" "$ERR" "[ERROR] QEMU did not create PID file after 5 seconds
"
expect_contains "no PID file: output" "$OUT" "[INFO] Waiting for VM to daemonize..."
[ "$elapsed" -ge 5000 ] && [ "$elapsed" -lt 7000 ] || fail "no PID file: gave up after ${elapsed} ms"

# A PID file that shows up 1.2 s after the launch ends the wait then (the
# checks are 10 ms apart).
fresh
base_image
export FAKE_QEMU_MODE=late FAKE_PID_DELAY=1.2
t0=$(date +%s%N)
run_tesk start
elapsed=$(( ($(date +%s%N) - t0) / 1000000 ))
[ "$RC" = 0 ] || fail "late PID file: status $RC, $ERR"
[ "$elapsed" -ge 1200 ] && [ "$elapsed" -lt 2200 ] || fail "late PID file: took ${elapsed} ms"

# The port file cannot be written: the VM is killed and its PID file removed.
fresh
base_image
mkdir -p "$STATE/ssh.port"
run_tesk start
expect_eq "port file: status" "$RC" 1
expect_eq "port file: error" "$ERR" "[ERROR] failed to write SSH port file: open $STATE/ssh.port: is a directory
"
vm=$(tail -n 1 "$FAKE_VM_PIDS")
for i in $(seq 50); do kill -0 "$vm" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$vm" 2>/dev/null; then fail "port file: VM $vm still running"; fi
[ ! -e "$STATE/vm.pid" ] || fail "port file: PID file left"
expect_eq "port file: probes" "$(calls sshpass)" 0
