#!/bin/bash
# `tesk start` with an existing overlay against its floor: the guest's own
# time from QEMU's launch to its SSH server's greeting, measured by reading
# the forwarded port with the very same QEMU command line. Also `tesk run
# true` on the running guest against the sshpass/ssh login it wraps.
#
#   bench/start.sh [BUILD_DIR] [ROUNDS]   (defaults: build/release, 3)
#
# Needs the test guest image (tests/guest/build-image.sh) and hyperfine.
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${2:-3}
bench_need hyperfine

now() { printf '%s\n' "$EPOCHREALTIME"; }
# Waits until the port greets with an SSH banner (the guest's sshd answers;
# QEMU itself accepts connections on the forward from the start).
wait_banner() {
  local port=$1 line deadline=$((SECONDS + 180))
  while ((SECONDS < deadline)); do
    if exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
      if read -r -t 1 -u 3 line && [[ "$line" == SSH-* ]]; then
        exec 3>&-
        return 0
      fi
      exec 3>&-
    fi
    sleep 0.05
  done
  echo "bench: no SSH greeting on port $port within 180 s" >&2
  return 1
}
kill_vm() {
  local pid
  pid=$(tesk_guest_vm_pid) || return 0
  kill -KILL "$pid"
  while [[ -e /proc/$pid ]]; do sleep 0.05; done
  rm -f "$state/vm.pid" "$state/ssh.port" "$state/known_hosts"
}

# A first start creates the overlay and shows the command line to replay.
tesk_start_retry >/dev/null
pid=$(tesk_guest_vm_pid)
mapfile -d '' qemu_argv <"/proc/$pid/cmdline"
# The replayed command line forwards the port of this first boot.
replay_port=$(cat "$state/ssh.port")

# tesk run true against the raw login, on the running guest.
mkdir -p "$HOME/project"
known="$state/known_hosts"
kill_vm
(cd "$HOME/project" && "$TESK_BIN" run true >/dev/null) || { echo "bench: run failed" >&2; exit 1; }
port=$(cat "$state/ssh.port")
login="sshpass -e ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=$known -o LogLevel=ERROR -p $port root@localhost"
# The guest line of run (mkdir, mount, cd) costs guest processes of its own;
# the same line sent by a raw login shows what tesk itself adds.
guest_line=$(run_line "$HOME/project")
line="\"$guest_line\""
(cd "$HOME/project" && SSHPASS=${TESK_GUEST_PASSWORD:-wren} hyperfine -N --style basic --warmup 3 --runs 30 \
  --export-json "$HOME/run.json" "$login true" "$login $line" "$TESK_BIN run true")
# Under TCG the guest's speed drifts over minutes, which biases hyperfine's
# one-command-after-another order; the same pair alternated shows tesk's
# own cost without the drift.
read -r -a login_words <<<"$login"
: >"$HOME/alternate"
for ((i = 0; i < 30; i++)); do
  raw_ms=$(cd "$HOME/project" && SSHPASS=${TESK_GUEST_PASSWORD:-wren} ms "${login_words[@]}" "$guest_line")
  tesk_ms=$(cd "$HOME/project" && ms "$TESK_BIN" run true)
  echo "$raw_ms $tesk_ms" >>"$HOME/alternate"
done
kill_vm

floor_total=0
start_total=0
for ((i = 1; i <= rounds; i++)); do
  # Floor: the same QEMU command line, timed to the SSH greeting.
  t0=$(now)
  "${qemu_argv[@]}"
  wait_banner "$replay_port"
  t1=$(now)
  kill_vm
  # tesk start: launch, PID file, port file, readiness probes.
  t2=$(now)
  "$TESK_BIN" start >/dev/null
  t3=$(now)
  kill_vm
  floor=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  start=$(awk -v a="$t2" -v b="$t3" 'BEGIN { print b - a }')
  printf 'round %d: boot to sshd %.2f s, tesk start %.2f s\n' "$i" "$floor" "$start"
  floor_total=$(add "$floor_total" "$floor")
  start_total=$(add "$start_total" "$start")
done
set +e
python3 - "$HOME/run.json" "$floor_total" "$start_total" "$rounds" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
raw, same, run = r[0]["mean"], r[1]["mean"], r[2]["mean"]
floor, start, n = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print(f"tesk run true: {run*1000:.1f} ms; raw login running true {raw*1000:.1f} ms ({run/raw:.3f}x), "
      f"raw login running the same guest line {same*1000:.1f} ms ({run/same:.3f}x) (target <= 1.05x)")
pairs = [tuple(map(float, l.split())) for l in open(sys.argv[1].replace("run.json", "alternate"))]
a = sum(p[0] for p in pairs) / len(pairs)
b = sum(p[1] for p in pairs) / len(pairs)
print(f"alternated, {len(pairs)} pairs: raw login with the guest line {a:.1f} ms, tesk run true {b:.1f} ms, {b/a:.3f}x")
print(f"tesk start: {start/n:.2f} s, boot to sshd {floor/n:.2f} s, +{(start-floor)/n:.2f} s (target <= +0.8 s)")
PY
