#!/bin/bash
# `tesk stop` on the running guest against its floor: the time QEMU needs to
# exit once it is sent SIGTERM.
#
#   bench/stop.sh [BUILD_DIR] [ROUNDS]   (defaults: build/release, 3)
#
# Needs the test guest image (tests/guest/build-image.sh).
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${2:-3}

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
floor_total=0
stop_total=0
for ((i = 1; i <= rounds; i++)); do
  tesk_start_retry >/dev/null
  pid=$(tesk_guest_vm_pid)
  t0=$EPOCHREALTIME
  kill -TERM "$pid"
  while proc_alive "$pid"; do sleep 0.01; done
  floor=$(seconds "$t0" "$EPOCHREALTIME")
  rm -f "$state/"{vm.pid,ssh.port,known_hosts}

  tesk_start_retry >/dev/null
  t0=$EPOCHREALTIME
  "$TESK_BIN" stop >/dev/null
  stop=$(seconds "$t0" "$EPOCHREALTIME")
  printf 'round %d: QEMU exits after SIGTERM in %s s, tesk stop %s s\n' "$i" "$floor" "$stop"
  floor_total=$(add "$floor_total" "$floor")
  stop_total=$(add "$stop_total" "$stop")
done
awk -v f="$floor_total" -v s="$stop_total" -v n="$rounds" 'BEGIN {
  printf "tesk stop: %.2f s, QEMU exit after SIGTERM %.2f s (tesk adds the guest flush and its 20 ms liveness checks; target: the flush + <= 0.2 s)\n", s / n, f / n }'
