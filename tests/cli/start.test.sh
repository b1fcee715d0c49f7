# tesk start with stand-ins: the overlay, the share list, the port search,
# the exact QEMU vector and streams, the port file and the readiness probe.
. "$(dirname "$0")/lib.sh"
use_vm_stubs

W1="$T/proj one"
W2="$T/proj-two"
mkdir -p "$W1" "$W2" "$HOME/.config/opencode" "$STATE" "$CONF"
register_ws "$W1" "$W2"
echo stale >"$STATE/known_hosts"
printf '[vm]\nssh_password = "s3cret"\n' >"$CONF/tesk.toml"
export SSHPASS=inherited TESK_MEMORY=8G TESK_CPUS=4 FAKE_NC_TAKEN="2222 2223"

run_tesk start
[ "$RC" = 0 ] || fail "start: status $RC, stderr: $ERR"
PID=$(cat "$STATE/vm.pid")
expect_eq "start output" "$OUT" "[INFO] Starting VM...
[INFO] Creating overlay image backed by base image...
[INFO] Waiting for VM to daemonize...
[INFO] VM started with PID $PID
[INFO] VM started successfully
"
expect_eq "start stderr" "$ERR" ""

expect_eq "qemu-img args" "$(call_args qemu-img)" "create
-f
qcow2
-F
qcow2
-b
$DATA/base.qcow2
$STATE/tesk-dev.qcow2"

# The fixed part exactly, then the cache shares, opencode and the two
# workspaces (whose order is the registry's and carries no meaning).
share() { printf -- '-virtfs\nlocal,path=%s,mount_tag=%s,security_model=mapped-xattr,id=%s\n' "$2" "$1" "$1"; }
H1=$(ws_hash "$W1")
H2=$(ws_hash "$W2")
want_fixed="-machine
q35
-accel
kvm
-cpu
host
-m
8G
-smp
4
-display
none
-daemonize
-pidfile
$STATE/vm.pid
-drive
file=$STATE/tesk-dev.qcow2,if=virtio,format=qcow2
-netdev
user,id=n0,hostfwd=tcp:127.0.0.1:2224-:22
-device
virtio-net-pci,netdev=n0
-serial
file:$STATE/serial.log
-qmp
unix:$XDG_RUNTIME_DIR/tesk/$(state_tag)-qmp.sock,server=on,wait=off
$(share cargo_home "$CACHE/cargo-home")
$(share cargo_target "$CACHE/cargo-target")
$(share pnpm_store "$CACHE/pnpm-store")
$(share sccache "$CACHE/sccache")
$(share opencode_config "$HOME/.config/opencode")"
got=$(qemu_args)
[ "$(printf '%s\n' "$got" | wc -l)" = 39 ] || fail "QEMU vector has $(printf '%s\n' "$got" | wc -l) elements"
expect_eq "QEMU vector, fixed part and caches" "$(printf '%s\n' "$got" | head -n 35)" "$want_fixed"
expect_eq "QEMU vector, workspaces" "$(printf '%s\n' "$got" | tail -n 4 | paste - - | sort)" \
  "$( (share "ws_$H1" "$W1"; share "ws_$H2" "$W2") | paste - - | sort)"

# QEMU's standard input and output are the null device; its standard error
# is an unnamed file, neither the terminal nor a pipe. The stale host key
# was gone before QEMU started.
launch=$(cat "$CALLS/qemu-launch")
expect_contains "known hosts at launch" "$launch" "known_hosts=absent"
expect_contains "QEMU stdin" "$launch" "fd0=/dev/null"
expect_contains "QEMU stdout" "$launch" "fd1=/dev/null"
fd2=$(printf '%s\n' "$launch" | sed -n 's/^fd2=//p')
case "$fd2" in *"(deleted)") ;; *) fail "QEMU stderr is $fd2, not an unnamed file" ;; esac

expect_eq "ports probed" "$(grep -c '^-z$' "$CALLS/nc")" 3
expect_eq "nc args" "$(call_args nc 3)" "-z
localhost
2224"
expect_eq "port file" "$(cat "$STATE/ssh.port"; printf x)" "2224x"
expect_eq "port file mode" "$(stat -c %a "$STATE/ssh.port")" 600

# One readiness probe, with the password from the settings.
expect_eq "probe count" "$(calls sshpass)" 1
expect_eq "probe args" "$(call_args sshpass)" "-e
ssh
-o
StrictHostKeyChecking=accept-new
-o
UserKnownHostsFile=$STATE/known_hosts
-o
ConnectTimeout=1
-p
2224
root@localhost
exit 0"
grep -qx 'SSHPASS=s3cret' "$CALLS/sshpass" || fail "probe did not get the settings' password"
if grep -rq s3cret "$T/stdout" "$T/stderr"; then fail "password in output"; fi

run_tesk status
expect_contains "status" "$OUT" "VM Status: Running"
expect_contains "status port" "$OUT" "SSH Port: 2224"

# A second start is refused.
run_tesk start
expect_eq "second start status" "$RC" 1
expect_eq "second start output" "$OUT" "[INFO] Starting VM...
"
expect_eq "second start error" "$ERR" "[ERROR] VM is already running
"
expect_eq "QEMU runs" "$(calls qemu-system-x86_64)" 1

# The VM dies; the overlay is kept and reused without qemu-img, and the
# stale PID file does not stop the next start.
kill -KILL "$PID"
while kill -0 "$PID" 2>/dev/null; do sleep 0.05; done
unset FAKE_NC_TAKEN
run_tesk start
[ "$RC" = 0 ] || fail "restart: status $RC, stderr: $ERR"
NEWPID=$(cat "$STATE/vm.pid")
[ "$NEWPID" != "$PID" ] || fail "PID file not rewritten"
expect_eq "restart output" "$OUT" "[INFO] Starting VM...
[INFO] Waiting for VM to daemonize...
[INFO] VM started with PID $NEWPID
[INFO] VM started successfully
"
expect_eq "qemu-img runs" "$(calls qemu-img)" 1
expect_eq "restart port" "$(cat "$STATE/ssh.port")" 2222
