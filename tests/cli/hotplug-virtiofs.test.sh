# A run in a directory registered after a virtiofs boot, with stand-ins and
# a stand-in QMP socket: the share is added (daemon, chardev-add,
# device_add on the first spare port), recorded, mounted by the run and
# listed by status; a refused device leaves no daemon or record and the
# command does not run; stop ends the added daemon and removes the records.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
[ "$(id -u)" = 0 ] || skip "the daemons run without a user namespace only as root"
command -v python3 >/dev/null || skip "python3 is not installed"
vm_stubs
stub virtiofsd '
[ -S /dev/fd/3 ] || { echo "no socket at fd 3" >&2; exit 1; }
echo $$ >>"$TESK_TEST_CALLS/virtiofsd-pids"
exec sleep 300'
mkdir -p "$CONF"
printf '[vm]\nshare = "virtiofs"\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
base_image
A="$T/boot"
C="$T/new one"
D="$T/refused"
mkdir -p "$A" "$C" "$D"
register_ws "$A"
hc=$(ws_hash "$C")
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
expect_eq "boot daemons" "$(alive_daemons)" 5
qmp=$(qemu_args | sed -n 's/^unix:\(.*\),server=on,wait=off$/\1/p')
[ -n "$qmp" ] || fail "no control socket in QEMU's arguments"
expect_eq "spare ports" "$(qemu_args | grep -c '^pcie-root-port,id=tesk_hp')" 32

# The stand-in QMP socket: greets, logs each request, answers it; device_add
# is refused while $T/refuse exists. Before the login the run asks whether
# the guest runs.
QMP_LOG="$T/qmp.log"
python3 -c '
import json, os, socket, sys
path, log, refuse = sys.argv[1:4]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
while True:
    c = s.accept()[0]
    f = c.makefile("rwb")
    f.write(b"{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n"); f.flush()
    for line in f:
        req = json.loads(line)
        open(log, "a").write(line.decode())
        if req["execute"] == "device_add" and os.path.exists(refuse):
            f.write(b"{\"error\": {\"class\": \"GenericError\", \"desc\": \"no room\"}}\r\n")
        elif req["execute"] == "query-status":
            f.write(b"{\"return\": {\"running\": true, \"status\": \"running\"}}\r\n")
        else:
            f.write(b"{\"return\": {}}\r\n")
        f.flush()
    c.close()
' "$qmp" "$QMP_LOG" "$T/refuse" &
qmp_pid=$!
on_exit "kill $qmp_pid"
for _ in $(seq 100); do [ -S "$qmp" ] && break; sleep 0.05; done

cd "$C"
run_tesk run make
[ "$RC" = 0 ] || fail "run in a new directory: $ERR"
expect_contains "mount line" "$(call_args sshpass "$(calls sshpass)")" "mount -t virtiofs ws_$hc '/workspace/$hc'"
expect_eq "daemons" "$(alive_daemons)" 6
expect_contains "its daemon's source" "$(call_args virtiofsd 6)" "source=$C"
expect_eq "added share" "$(cat "$STATE/vm.hotplug")" "0 ws_$hc"
expect_contains "identity recorded" "$(cat "$STATE/vm.shares")" " ws_$hc ${C// /\\s}"
expect_eq "QMP commands" "$(python3 -c '
import json, sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    a = r.get("arguments", {})
    print(r["execute"], a.get("bus", ""), a.get("tag", ""))
' "$QMP_LOG")" "qmp_capabilities  
chardev-add  
device_add tesk_hp0 ws_$hc
qmp_capabilities  
query-status  "
run_tesk status
expect_contains "status lists it" "$OUT" " -> $C"

# Refused: the reason, no login, and nothing left of it.
touch "$T/refuse"
cd "$D"
logins=$(login_calls)
run_tesk run make
expect_eq "refused run" "$RC" 1
expect_contains "refused says" "$ERR" "failed to share directory $D with the running VM: QEMU refused device_add: no room"
expect_eq "no login" "$(login_calls)" "$logins"
expect_eq "daemons after the refusal" "$(alive_daemons)" 6
expect_eq "records after the refusal" "$(wc -l <"$STATE/virtiofsd.pids"):$(cat "$STATE/vm.hotplug")" "6:0 ws_$hc"
expect_eq "chardev removed" "$(tail -n 1 "$QMP_LOG" | python3 -c 'import json,sys; print(json.load(sys.stdin)["execute"])')" chardev-remove

run_tesk stop
[ "$RC" = 0 ] || fail "stop: $ERR"
expect_eq "daemons after stop" "$(alive_daemons)" 0
for f in vm.hotplug virtiofsd.pids vm.shares; do
  [ ! -e "$STATE/$f" ] || fail "$f left after stop"
done
[ ! -e "$qmp" ] || fail "control socket left after stop"
