#!/bin/bash
# A VM that QEMU has paused, told apart from a slow one by QEMU's run state
# over the control socket. status says "Paused" with QEMU's reason and what
# to do, and changes nothing. run and ssh resume a guest paused by a disk
# that could not grow once the disk's file system has room again; with the
# file system still full, or paused for another reason, they end at once
# with what to do, and no login starts; a guest paused during the login is
# named in the error once ssh gives up. Without an answer on the control
# socket the login goes on as before.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
P="$T/p"
mkdir -p "$P"
cd "$P"
export PWD
register_ws "$P"
run_tesk start
expect_eq "start: $ERR" "$RC" 0
qmp=$(qemu_args | sed -n 's/^unix:\(.*\),server=on,wait=off$/\1/p')
expect_eq "control socket of a 9p boot" "$qmp" "$XDG_RUNTIME_DIR/tesk/$(state_tag)-qmp.sock"
PID=$(cat "$STATE/vm.pid")
PORT=$(cat "$STATE/ssh.port")

# The stand-in QMP socket: QEMU's run state is the word in $T/state (and
# the guest runs when it is "running"); "cont" makes it $T/after-cont's, or
# "running". Every request is logged.
QMP_LOG="$T/qmp.log"
echo running >"$T/state"
python3 -c '
import json, os, socket, sys
path, log, state, after = sys.argv[1:5]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
while True:
    c = s.accept()[0]
    f = c.makefile("rwb")
    f.write(b"{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n"); f.flush()
    for line in f:
        req = json.loads(line)
        open(log, "a").write(req["execute"] + "\n")
        answer = {}
        if req["execute"] == "query-status":
            word = open(state).read().strip()
            answer = {"running": word == "running", "singlestep": False, "status": word}
        elif req["execute"] == "cont":
            word = open(after).read().strip() if os.path.exists(after) else "running"
            open(state, "w").write(word + "\n")
        f.write((json.dumps({"return": answer}) + "\r\n").encode()); f.flush()
    c.close()
' "$qmp" "$QMP_LOG" "$T/state" "$T/after-cont" &
qmp_pid=$!
on_exit "kill $qmp_pid 2>/dev/null"
for _ in $(seq 100); do [ -S "$qmp" ] && break; sleep 0.05; done
[ -S "$qmp" ] || fail "the stand-in QMP socket did not come up"

qmp_requests() { [ -f "$QMP_LOG" ] && paste -sd' ' "$QMP_LOG"; rm -f "$QMP_LOG"; }
FULL_DISK="the file system of $STATE is full; free space there, then 'tesk run' or 'tesk ssh' resumes it"

# A full file system for the state directory (a tmpfs over it, its files
# copied in, in a private mount namespace): runs `tesk ARGS...`.
ns=(unshare -m)
((EUID == 0)) || ns=(unshare -r -m)
"${ns[@]}" true 2>/dev/null || ns=()
tesk_full() {
  set +e
  "${ns[@]}" bash -c 'cp -a "$1" "$1.copy" && mount -t tmpfs -o size=256k tmpfs "$1" &&
    cp -a "$1.copy/." "$1/" && rm -rf "$1.copy" &&
    { dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null; shift; exec "$@"; }' \
    _ "$STATE" "$TESK_BIN" "$@" >"$T/stdout" 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  _read_outputs
}

# status: the state word and the reason, every other line as before, and
# QEMU only asked.
status_head() { printf '%s\n' "$OUT" | sed -n '1,4p'; }
run_tesk status
expect_eq "status, running" "$(status_head)" "VM Status: Running
PID: $PID
SSH Port: $PORT"
expect_eq "status asks" "$(qmp_requests)" "qmp_capabilities query-status"
echo io-error >"$T/state"
run_tesk status
expect_eq "status, paused: $ERR" "$RC" 0
expect_eq "status, paused" "$(status_head)" "VM Status: Paused (io-error)
PID: $PID
SSH Port: $PORT
[WARN] The VM is paused: QEMU stopped the guest when its disk could not grow (io-error); the file system of $STATE has room again, and the next 'tesk run' or 'tesk ssh' resumes it"
expect_contains "status still lists the workspace" "$OUT" "Mounted Workspaces:
  $(ws_hash "$P") -> $P"
expect_eq "status does not resume" "$(qmp_requests):$(cat "$T/state")" "qmp_capabilities query-status:io-error"
if ((${#ns[@]})); then
  tesk_full status
  expect_contains "status, paused on a full disk" "$OUT" "VM Status: Paused (io-error)
PID: $PID
SSH Port: $PORT
[WARN] The VM is paused: QEMU stopped the guest when its disk could not grow (io-error), as $FULL_DISK"
  rm -f "$QMP_LOG"
else
  echo "NOTE: no private mount namespace; the full-disk cases are left out" >&2
fi

# run and ssh: QEMU's state, the disk full or not, then: status, what QEMU
# was asked, its state afterwards, logins, the error.
cases="running|room|0|qmp_capabilities query-status|running|1|
io-error|room|0|qmp_capabilities query-status cont query-status|running|1|
io-error|full|1|qmp_capabilities query-status|io-error|0|[ERROR] The VM is paused: QEMU stopped the guest when its disk could not grow (io-error), as $FULL_DISK
paused|room|1|qmp_capabilities query-status|paused|0|[ERROR] The VM is paused (QEMU's run state paused), so the guest cannot answer; 'tesk stop' and 'tesk start' restart it
guest-panicked|full|1|qmp_capabilities query-status|guest-panicked|0|[ERROR] The VM is paused (QEMU's run state guest-panicked), so the guest cannot answer; 'tesk stop' and 'tesk start' restart it"
while IFS='|' read -r state disk rc asked after n err; do
  for cmd in run ssh; do
    what="$cmd, $state, $disk"
    # With the state directory full, run already fails at saving the
    # registry; ssh writes nothing there.
    if [ "$disk" = full ] && { [ "$cmd" = run ] || ((${#ns[@]} == 0)); }; then continue; fi
    if [ "$cmd" = run ]; then args=(run true); else args=(ssh -c true); fi
    echo "$state" >"$T/state"
    before=$(login_calls)
    SECONDS=0
    if [ "$disk" = full ]; then tesk_full "${args[@]}"; else run_tesk "${args[@]}"; fi
    expect_eq "$what: status ($ERR)" "$RC" "$rc"
    ((SECONDS < 10)) || fail "$what took ${SECONDS}s"
    expect_eq "$what: QEMU asked" "$(qmp_requests)" "$asked"
    expect_eq "$what: state after" "$(cat "$T/state")" "$after"
    expect_eq "$what: logins" "$(($(login_calls) - before))" "$n"
    if [ -n "$err" ]; then
      expect_eq "$what: error" "$ERR" "$err
"
    elif [ "$state" = io-error ]; then
      expect_eq "$what: notice" "$ERR" "[INFO] Resumed the VM, which QEMU had paused when its disk could not grow: the file system of $STATE has room again
login diagnostics
"
    fi
  done
done <<<"$cases"

# Resumed, and paused again at once: the writes still fail.
echo io-error >"$T/state"
echo io-error >"$T/after-cont"
run_tesk run true
expect_eq "paused again: status" "$RC" 1
expect_contains "paused again: error" "$ERR" "QEMU stopped the guest again when its disk could not grow (io-error) right after it was resumed, though the file system of $STATE has some room; free more space there"
expect_eq "paused again: QEMU asked" "$(qmp_requests)" "qmp_capabilities query-status cont query-status"
rm -f "$T/after-cont"

# Paused during the login: after ssh gives up, the error says why.
sshpass_stub '
case $kind in probe|flush) exit 0 ;; esac
log=/dev/stderr
prev=""
for a; do [ "$prev" = -E ] && log=$a; prev=$a; done
echo io-error >"$FAKE_STATE_FILE"
echo "Connection timed out during banner exchange" >>"$log"
exit 255'
echo running >"$T/state"
FAKE_STATE_FILE="$T/state" run_tesk ssh -c true
expect_eq "paused during the login: status" "$RC" 1
expect_eq "paused during the login: error" "$ERR" "[ERROR] The guest does not respond (ssh: Connection timed out during banner exchange); the VM is paused: QEMU stopped the guest when its disk could not grow (io-error); the file system of $STATE has room again, and the next 'tesk run' or 'tesk ssh' resumes it
"
expect_eq "paused during the login: QEMU asked" "$(qmp_requests)" "qmp_capabilities query-status qmp_capabilities query-status"
vm_stubs
echo running >"$T/state"

# No control socket to answer: the login goes on as it always did.
kill "$qmp_pid"
wait "$qmp_pid" 2>/dev/null || true
before=$(login_calls)
run_tesk run true
expect_eq "no answer: status ($ERR)" "$RC" 0
expect_eq "no answer: login" "$(($(login_calls) - before))" 1
run_tesk status
expect_eq "no answer: status says" "$(printf '%s\n' "$OUT" | head -n 1)" "VM Status: Running"
run_tesk stop
expect_eq "stop" "$RC" 0
