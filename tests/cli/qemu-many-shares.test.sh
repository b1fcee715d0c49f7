# Real QEMU, started paused, accepts the vector tesk builds for 2,500
# registered workspaces (bridges behind bridges), under a soft limit on open
# files that is lower than the number of shares. The guest never runs: no
# firmware, no disk contents, no network needed.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"

REAL_QEMU=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed"
REAL_IMG=$(command -v qemu-img) || skip "qemu-img is not installed"
N=2500
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge $((N + 100)) ] ||
  skip "hard limit on open files below $((N + 100))"

vm_stubs
export TESK_MEMORY=128M TESK_CPUS=1
# The real programs behind the logging stand-ins. QEMU runs the vector as
# tesk built it, except: TCG instead of KVM, paused (-S), and user networking
# without the port forward (the stand-in probe never connects, and a fixed
# port could be taken by a parallel test).
stub qemu-img "exec '$REAL_IMG' \"\$@\""
stub qemu-system-x86_64 '
args=()
for a in "$@"; do
  case "$a" in
    kvm) a=tcg ;;
    host) a=max ;;
    user,id=n0,hostfwd=*) a=user,id=n0 ;;
  esac
  args+=("$a")
done
exec '"'$REAL_QEMU'"' "${args[@]}" -S'

mkdir -p "$DATA"
"$REAL_IMG" create -q -f qcow2 "$DATA/base.qcow2" 64M
register_many "$T/ws" "$N"

# Stopped by signal: a paused QEMU with this many devices is slow to end on
# SIGTERM, and the stop path is not what is tested here.
stop_vm() { [ -s "$STATE/vm.pid" ] && kill -KILL "$(cat "$STATE/vm.pid")" 2>/dev/null; true; }
on_exit stop_vm

# Fewer open files than shares: tesk raises the soft limit for QEMU.
ulimit -Sn 1024
run_tesk start
[ "$RC" = 0 ] || fail "start: status $RC, stdout: $OUT, stderr: $ERR"
PID=$(cat "$STATE/vm.pid")
tr '\0' '\n' <"/proc/$PID/cmdline" >"$T/cmdline"
grep -qx -- -S "$T/cmdline" || fail "the running process is not the paused QEMU"
expect_eq "shares in the running QEMU" "$(grep -c 'mount_tag=' "$T/cmdline")" "$((N + 4))"
grep -q '^pci-bridge,.*,bus=tesk_bridge' "$T/cmdline" || fail "no bridge behind a bridge"

