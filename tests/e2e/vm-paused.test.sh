#!/bin/bash
# A guest that QEMU pauses, on real QEMU. Stopped through the control
# socket: status says "Paused (paused)", ssh ends at once saying what to
# do, and once QEMU goes on so do the logins. Started as root, the state
# directory is also given a small file system of its own (a tmpfs) that is
# filled up: a write in the guest pauses it (io-error), status says so and
# names the full file system, ssh ends at once with what to do; once space
# is freed the next run resumes the guest and runs.
set -uo pipefail
if ((EUID == 0)) && [[ -z "${TESK_PAUSED_FS:-}" && "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]]; then
  TESK_PAUSED_FS="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e-paused.XXXXXX")"
  if mount -t tmpfs -o size=160m,mode=1777 tmpfs "$TESK_PAUSED_FS"; then
    export TESK_PAUSED_FS
    trap 'umount -l "$TESK_PAUSED_FS"; rmdir "$TESK_PAUSED_FS"' EXIT
  else
    rmdir "$TESK_PAUSED_FS"
    unset TESK_PAUSED_FS
  fi
fi
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

P="$HOME/project"
mkdir -p "$P" "$HOME/.config/tesk"
cd "$P" || fail "cd"
[[ "$TESK_GUEST_ACCEL" == tcg ]] && printf '[vm]\naccel = "tcg"\n' >"$HOME/.config/tesk/tesk.toml"
STATE="$(tesk_state_dir)"
if [[ -n "${TESK_PAUSED_FS:-}" ]]; then
  # The state directory on the small file system, by a link at its usual
  # path (so the helpers here find the VM as always).
  mkdir -m 700 "$TESK_PAUSED_FS/state.$$" && mkdir -p "$(dirname "$STATE")" &&
    ln -s "$TESK_PAUSED_FS/state.$$" "$STATE" || fail "state directory on the small file system"
fi
tesk run true >/dev/null 2>&1
tesk stop >/dev/null 2>&1
tesk_start_retry >/dev/null || fail "start"
[[ "$(tesk run echo alive)" == alive ]] || fail "no answer before the pause"
QMP=$(ls "$XDG_RUNTIME_DIR"/tesk/*-qmp.sock) || fail "no control socket"

# qmp COMMAND...: runs the commands on the control socket; prints the last
# answer's "return".
qmp() {
  python3 - "$QMP" "$@" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rwb")
f.readline()
for cmd in ["qmp_capabilities"] + sys.argv[2:]:
    f.write((json.dumps({"execute": cmd}) + "\n").encode())
    f.flush()
    while True:
        m = json.loads(f.readline())
        if "event" not in m:
            break
print(json.dumps(m.get("return")))
PY
}
state() { qmp query-status | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])'; }
# timed NAME CMD...: runs CMD with its output in $HOME/NAME.out and .err,
# its status in RC and its seconds in SECS.
timed() {
  local name=$1 t0
  shift
  t0=$(date +%s)
  timeout 300 "$@" >"$HOME/$name.out" 2>"$HOME/$name.err"
  RC=$?
  SECS=$(($(date +%s) - t0))
  printf 'NOTE: %s: status %d after %d s: %s\n' "$name" "$RC" "$SECS" "$(cat "$HOME/$name.err")" >&2
}

# Stopped through the control socket.
qmp stop >/dev/null || fail "QMP stop"
[[ "$(state)" == paused ]] || fail "QEMU's state after stop: $(state)"
status=$(tesk status) || fail "status on a paused VM"
[[ "$(head -n 1 <<<"$status")" == "VM Status: Paused (paused)" ]] || fail "status said: $status"
grep -q "^PID: [0-9]" <<<"$status" || fail "no PID line: $status"
timed stopped "$TESK_BIN" ssh -c 'echo alive'
((RC == 1 && SECS < 15)) || fail "ssh on a stopped guest: status $RC after $SECS s"
grep -qF "[ERROR] The VM is paused (QEMU's run state paused), so the guest cannot answer; 'tesk stop' and 'tesk start' restart it" "$HOME/stopped.err" \
  || fail "ssh on a stopped guest said: $(cat "$HOME/stopped.err")"
[[ "$(state)" == paused ]] || fail "the stopped guest was resumed"
qmp cont >/dev/null || fail "QMP cont"
[[ "$(tesk run echo again)" == again ]] || fail "run after cont"
[[ "$(tesk status | head -n 1)" == "VM Status: Running" ]] || fail "status after cont"

if [[ -z "${TESK_PAUSED_FS:-}" ]]; then
  echo "NOTE: not root: no small file system for the state directory; the full-disk part is left out" >&2
  tesk stop >/dev/null || fail "stop"
  echo "PASS vm-paused"
  exit 0
fi

# The file system full, then a write in the guest that needs the disk to grow.
dd if=/dev/zero of="$STATE/fill" bs=1M 2>/dev/null
dd if=/dev/zero of="$STATE/fill2" bs=4k 2>/dev/null
df -k "$TESK_PAUSED_FS" >&2
timeout 300 "$TESK_BIN" ssh -c 'dd if=/dev/urandom of=/root/big bs=1M count=48 oflag=direct 2>&1 | tail -n 1' \
  >"$HOME/writer.out" 2>"$HOME/writer.err" &
writer=$!
for ((i = 0; i < 120; i++)); do
  [[ "$(state)" == io-error ]] && break
  sleep 1
done
[[ "$(state)" == io-error ]] || fail "the guest was not paused by the full disk: $(state)"
printf 'NOTE: QEMU paused the guest %d s into the write\n' "$i" >&2
status=$(tesk status) || fail "status on a full disk"
[[ "$(head -n 1 <<<"$status")" == "VM Status: Paused (io-error)" ]] || fail "status said: $status"
grep -qF "[WARN] The VM is paused: QEMU stopped the guest when its disk could not grow (io-error), as the file system of $STATE is full; free space there, then 'tesk run' or 'tesk ssh' resumes it" <<<"$status" \
  || fail "status said: $status"
timed full "$TESK_BIN" ssh -c 'echo alive'
((RC == 1 && SECS < 15)) || fail "ssh on a full disk: status $RC after $SECS s"
grep -qF "as the file system of $STATE is full; free space there" "$HOME/full.err" || fail "ssh on a full disk said: $(cat "$HOME/full.err")"
[[ "$(state)" == io-error ]] || fail "resumed with the disk still full"

# Space freed: the next run resumes the guest and runs.
rm -f "$STATE/fill" "$STATE/fill2"
timed freed "$TESK_BIN" run echo back
((RC == 0)) || fail "run after space was freed: status $RC"
[[ "$(cat "$HOME/freed.out")" == back ]] || fail "run after space was freed printed: $(cat "$HOME/freed.out")"
grep -qF "[INFO] Resumed the VM, which QEMU had paused when its disk could not grow: the file system of $STATE has room again" "$HOME/freed.err" \
  || fail "run after space was freed said: $(cat "$HOME/freed.err")"
((SECS < 30)) || fail "run after space was freed took $SECS s"
[[ "$(state)" == running ]] || fail "QEMU's state after the run: $(state)"
wait "$writer"
printf 'NOTE: the write that filled the disk: status %d: %s %s\n' $? "$(cat "$HOME/writer.out")" "$(cat "$HOME/writer.err")" >&2
[[ "$(tesk run echo done)" == done ]] || fail "run at the end"
[[ "$(tesk status | head -n 1)" == "VM Status: Running" ]] || fail "status at the end"
tesk stop >/dev/null || fail "stop"
echo "PASS vm-paused"
