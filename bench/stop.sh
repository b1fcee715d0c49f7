#!/bin/bash
# `tesk stop` on the running guest against its floor: the time QEMU needs to
# exit once it is sent SIGTERM.
#
#   bench/stop.sh [BUILD_DIR] [ROUNDS]   (defaults: build/release, 3)
#
# Needs the test guest image (tests/guest/build-image.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
export TESK_BIN TESK_SOURCE_DIR
TESK_BIN=$(realpath "$build/cmd/tesk/tesk")
TESK_SOURCE_DIR=$(pwd)
# shellcheck source=../tests/guest/env.sh
# The figures are tesk's own cost: the user it runs as does not matter.
export TESK_GUEST_KEEP_ROOT=1
. tests/guest/env.sh

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
floor_total=0
stop_total=0
for ((i = 1; i <= rounds; i++)); do
  tesk_start_retry >/dev/null
  pid=$(tesk_guest_vm_pid)
  t0=$EPOCHREALTIME
  kill -TERM "$pid"
  while [[ -e /proc/$pid ]] && [[ "$(cat "/proc/$pid/stat" 2>/dev/null | awk '{print $3}')" != Z ]]; do
    sleep 0.01
  done
  floor=$(seconds "$t0" "$EPOCHREALTIME")
  rm -f "$HOME/.local/state/tesk/"{vm.pid,ssh.port,known_hosts}

  tesk_start_retry >/dev/null
  t0=$EPOCHREALTIME
  "$TESK_BIN" stop >/dev/null
  stop=$(seconds "$t0" "$EPOCHREALTIME")
  printf 'round %d: QEMU exits after SIGTERM in %s s, tesk stop %s s\n' "$i" "$floor" "$stop"
  floor_total=$(awk -v a="$floor_total" -v b="$floor" 'BEGIN { print a + b }')
  stop_total=$(awk -v a="$stop_total" -v b="$stop" 'BEGIN { print a + b }')
done
awk -v f="$floor_total" -v s="$stop_total" -v n="$rounds" 'BEGIN {
  printf "tesk stop: %.2f s, QEMU exit after SIGTERM %.2f s (tesk adds the guest flush and its 1-second liveness probes)\n", s / n, f / n }'
