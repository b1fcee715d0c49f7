# vm.share = "virtiofs" with stand-ins: one daemon per share, each handed a
# listening socket, QEMU given the shared memory and one device per share;
# run mounts with -t virtiofs; a daemon that died is named by status and run;
# stop, a failed start and a VM found dead leave no daemon; without virtiofsd
# the VM boots with 9p after one warning, and virtiofs-check says why. Every
# daemon runs under the share guard; a tesk without its guard also boots with
# 9p after one warning.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
# A normal user's daemons need subordinate ids of the system's own files.
[ "$(id -u)" = 0 ] || skip "the daemons run without a user namespace only as root"
vm_stubs
stub virtiofsd '
[ -S /dev/fd/3 ] || { echo "no socket at fd 3" >&2; exit 1; }
echo $$ >>"$TESK_TEST_CALLS/virtiofsd-pids"
echo $(grep -E "^(NoNewPrivs|Seccomp):" /proc/self/status | tr -d "\t") >>"$TESK_TEST_CALLS/virtiofsd-guard"
[ "${FAKE_VIRTIOFSD_MODE:-ok}" = die ] && exit 1
exec sleep 300'
mkdir -p "$CONF"
printf '[vm]\nshare = "virtiofs"\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
base_image
A="$T/proj a"
B="$T/proj,b"
mkdir -p "$A" "$B"
register_ws "$A" "$B"
ha=$(ws_hash "$A")
hb=$(ws_hash "$B")

# alive_daemons: how many of the stand-in daemons still run.
alive_daemons() {
  local p n=0
  [ -f "$CALLS/virtiofsd-pids" ] || { echo 0; return; }
  while read -r p; do
    if proc_alive "$p"; then n=$((n + 1)); fi
  done <"$CALLS/virtiofsd-pids"
  echo "$n"
}
kill_daemons() { [ -f "$CALLS/virtiofsd-pids" ] && xargs -r kill -KILL <"$CALLS/virtiofsd-pids" 2>/dev/null; true; }
on_exit kill_daemons

run_tesk start
[ "$RC" = 0 ] || fail "start: $ERR"
expect_eq "daemons started" "$(calls virtiofsd)" 6
expect_eq "daemons running" "$(alive_daemons)" 6
expect_eq "daemons recorded" "$(wc -l <"$STATE/virtiofsd.pids")" 6
# Each daemon serves one directory, with the cache mode of its kind.
sources=$(for i in 1 2 3 4 5 6; do call_args virtiofsd "$i" | sed -n 's/^source=//p'; done | sort)
expect_eq "daemon sources" "$sources" "$(printf '%s\n' "$A" "${B//,/\\,}" "$CACHE/cargo-home" \
  "$CACHE/cargo-target" "$CACHE/pnpm-store" "$CACHE/sccache" | sort)"
expect_eq "cache modes" "$(for i in 1 2 3 4 5 6; do call_args virtiofsd "$i" | grep '^cache='; done | sort | uniq -c | tr -s ' ')" \
  " 4 cache=always
 2 cache=none"
expect_contains "descriptor limit" "$(call_args virtiofsd 1)" "--rlimit-nofile=$(ulimit -Hn)"
# Each under the share guard's filter (a stand-in run by tesk directly has
# none).
expect_eq "guarded daemons" "$(sort "$CALLS/virtiofsd-guard" | uniq -c | tr -s ' ')" " 6 NoNewPrivs:1 Seccomp:2"
args=$(qemu_args)
expect_contains "shared memory" "$args" "memory-backend-memfd,id=mem,size=30G,share=on"
expect_contains "firmware entry" "$args" "name=opt/tesk/share,string=virtiofs"
expect_eq "devices" "$(grep -c '^vhost-user-fs-pci,chardev=vfs[0-9]*,tag=' <<<"$args")" 6
expect_eq "no 9p" "$(grep -c -- '-virtfs' <<<"$args" || true)" 0
# The sockets are in the private socket directory, named per state
# directory, and gone once QEMU has connected.
sock=$(grep '^socket,id=vfs0,path=' <<<"$args")
sock=${sock#*path=}
case "$sock" in /tmp/tesk-0/????????????????-vfs0.sock | "${XDG_RUNTIME_DIR:-/none}"/tesk/????????????????-vfs0.sock) ;;
  *) fail "socket path $sock" ;;
esac
[ ! -e "$sock" ] || fail "socket $sock left after the launch"

# run mounts its workspace as virtiofs.
cd "$A"
run_tesk run make
[ "$RC" = 0 ] || fail "run: $ERR"
expect_contains "mount line" "$(call_args sshpass "$(calls sshpass)")" \
  "mkdir -p '/workspace/$ha' && exec 9>>/run/tesk-ws_$ha.lock && flock 9 && { umount '/workspace/$ha' 2>/dev/null; mountpoint -q '/workspace/$ha' || { n=0; until mount -t virtiofs ws_$ha '/workspace/$ha' 2>/dev/null; do n=\$((n+1)); [ \$n -lt 100 ] || break; sleep 0.1; done; }; } && mountpoint -q '/workspace/$ha' && cd '/workspace/$ha' && exec 9>&- || { echo tesk: share ws_$ha is not mounted at '/workspace/$ha' >&2; exit 125; }; make"

# A daemon that dies: status names its share, run in that workspace refuses,
# run elsewhere warns.
pid=$(awk -v t="ws_$hb" '$3 == t { print $1 }' "$STATE/virtiofsd.pids")
kill -KILL "$pid"
run_tesk status
[ "$RC" = 0 ] || fail "status: $ERR"
expect_contains "status names the share" "$OUT" \
  "[WARN] The virtiofs daemon of share ws_$hb ($B) has ended: the guest cannot reach it until the VM is restarted ('tesk stop', then 'tesk start')"
run_tesk run true
[ "$RC" = 0 ] || fail "run beside the dead share: $ERR"
expect_contains "run warns" "$OUT" "[WARN] The virtiofs daemon of share ws_$hb ($B) has ended"
cd "$B"
logins=$(login_calls)
run_tesk run true
expect_eq "run in the dead share" "$RC:$ERR" "1:[ERROR] The virtiofs daemon of share ws_$hb ($B) has ended, so the guest cannot reach it; run 'tesk stop' then 'tesk start' to restart it
"
expect_eq "no login" "$(login_calls)" "$logins"

# A daemon that dies while a run in its workspace waits ends that run within
# a few seconds (a command that reads the share would wait for good), with
# the same error; the command's login is not left running.
cd "$A"
rm -f "$CALLS/login-waiting"
FAKE_LOGIN_WAIT=60 "$TESK_BIN" run cat file >"$T/stdout" 2>"$T/stderr" </dev/null &
runner=$!
for ((i = 0; i < 200; i++)); do [ -s "$CALLS/login-waiting" ] && break; sleep 0.05; done
[ -s "$CALLS/login-waiting" ] || fail "the run's login did not start: $(cat "$T/stderr")"
kill -KILL "$(awk -v t="ws_$ha" '$3 == t { print $1 }' "$STATE/virtiofsd.pids")"
killed=$SECONDS
rc=0
wait "$runner" || rc=$?
((SECONDS - killed <= 5)) || fail "the run went on for $((SECONDS - killed)) s after its daemon died"
expect_eq "run whose daemon died meanwhile" "$rc:$(cat "$T/stderr")" "1:[ERROR] The virtiofs daemon of share ws_$ha ($A) has ended, so the guest cannot reach it; run 'tesk stop' then 'tesk start' to restart it"
! proc_alive "$(cat "$CALLS/login-waiting")" || fail "the login was left running"

run_tesk stop
[ "$RC" = 0 ] || fail "stop: $ERR"
expect_eq "daemons after stop" "$(alive_daemons)" 0
[ ! -e "$STATE/virtiofsd.pids" ] || fail "record left after stop"

# A start that fails after the daemons were started leaves none.
: >"$CALLS/virtiofsd-pids"
FAKE_QEMU_AWAIT="$CALLS/virtiofsd-pids 6" FAKE_QEMU_MODE=fail FAKE_QEMU_STDERR="vhost-user-fs: failed" \
  run_tesk start
expect_eq "failed start" "$RC" 1
expect_contains "failed start says" "$ERR" "failed to start QEMU: exit status 1: vhost-user-fs: failed (the virtiofs daemons log to $STATE/virtiofsd.log)"
expect_eq "daemons started for it" "$(wc -l <"$CALLS/virtiofsd-pids")" 6
expect_eq "daemons after a failed start" "$(alive_daemons)" 0
[ ! -e "$STATE/virtiofsd.pids" ] || fail "record left after a failed start"

# So does one whose SSH never answers.
: >"$CALLS/virtiofsd-pids"
printf '[vm]\nshare = "virtiofs"\nstop_timeout = 0.2\nboot_timeout = 0.3\n' >"$CONF/tesk.toml"
FAKE_PROBE_STATUS=255 run_tesk start
expect_eq "start without SSH" "$RC" 1
expect_eq "daemons after SSH never answered" "$(alive_daemons)" 0
printf '[vm]\nshare = "virtiofs"\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"

# A VM found dead (QEMU killed) with daemons still on record: the next start
# ends them before it starts its own.
: >"$CALLS/virtiofsd-pids"
run_tesk start
[ "$RC" = 0 ] || fail "start again: $ERR"
old=$(cat "$CALLS/virtiofsd-pids")
kill_fake_vms
: >"$CALLS/virtiofsd-pids"
run_tesk start
[ "$RC" = 0 ] || fail "start after the VM died: $ERR"
for p in $old; do
  ! proc_alive "$p" || fail "daemon $p of the dead VM still runs"
done
expect_eq "new daemons" "$(alive_daemons)" 6
run_tesk stop

# Without virtiofsd: one warning, and the VM boots with 9p.
printf '[vm]\nshare = "virtiofs"\nstop_timeout = 0.2\nvirtiofsd = "%s"\n' "$T/none" >"$CONF/tesk.toml"
n=$(calls qemu-system-x86_64)
run_tesk start
[ "$RC" = 0 ] || fail "start without virtiofsd: $ERR"
expect_eq "warning" "$(grep '^\[WARN\]' <<<"$OUT")" \
  "[WARN] virtiofs shares are not available: virtiofsd $T/none (the virtiofsd setting) is not an executable program; install virtiofsd (Debian: apt install qemu-system-common) or correct the setting; the VM boots with 9p shares"
args=$(qemu_args $((n + 1)))
expect_eq "9p shares" "$(grep -c -- '^-virtfs$' <<<"$args")" 6
expect_eq "no virtiofs" "$(grep -c 'vhost-user\|memfd\|fw_cfg' <<<"$args" || true)" 0
cd "$A"
run_tesk run true
expect_contains "9p mount line" "$(call_args sshpass "$(calls sshpass)")" "mount -t 9p ws_$ha"
run_tesk stop

# The hidden check the set-up asks gives start's reason, and says yes where
# the daemon is found (the stand-in on PATH).
run_tesk virtiofs-check
expect_eq "check without virtiofsd: status" "$RC" 1
expect_eq "check without virtiofsd: reason" "$OUT" "virtiofsd $T/none (the virtiofsd setting) is not an executable program; install virtiofsd (Debian: apt install qemu-system-common) or correct the setting
"
printf '[vm]\nshare = "9p"\n' >"$CONF/tesk.toml"
run_tesk virtiofs-check
expect_eq "check with virtiofsd: status" "$RC" 0
expect_eq "check with virtiofsd: output" "$OUT" "virtiofs shares are available
"

# A tesk whose share guard is missing (copied alone): one warning naming it,
# and the VM boots with 9p.
printf '[vm]\nshare = "virtiofs"\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
mkdir "$T/alone"
cp "$TESK_BIN" "$T/alone/tesk"
n=$(calls qemu-system-x86_64)
TESK_BIN="$T/alone/tesk" run_tesk start
[ "$RC" = 0 ] || fail "start without the guard: $ERR"
expect_eq "guard warning" "$(grep '^\[WARN\]' <<<"$OUT")" \
  "[WARN] virtiofs shares are not available: tesk-share-guard, which starts each virtiofs daemon, was found neither in $T/libexec/tesk nor beside $T/alone/tesk; reinstall tesk; the VM boots with 9p shares"
expect_eq "9p shares without the guard" "$(grep -c -- '^-virtfs$' <<<"$(qemu_args $((n + 1)))")" 6
run_tesk stop
