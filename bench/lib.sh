# shellcheck shell=bash
# Shared set-up of the benchmarks on the test guest, sourced first by each:
#
#   . "$(dirname "$0")/lib.sh"    (the caller's $1 is its BUILD_DIR)
#
# Moves to the source tree, exports TESK_BIN (BUILD_DIR/cmd/tesk/tesk,
# default build/release) and TESK_SOURCE_DIR, stays root (the figures do not
# depend on the user tesk runs as) and sets up the throw-away HOME with
# tests/guest/env.sh; `state` is tesk's state directory there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
export TESK_BIN TESK_SOURCE_DIR
TESK_BIN=$(realpath "$build/cmd/tesk/tesk")
TESK_SOURCE_DIR=$(pwd)
export TESK_GUEST_KEEP_ROOT=1
# shellcheck source=SCRIPTDIR/../tests/guest/env.sh
. tests/guest/env.sh
# shellcheck disable=SC2034 # used by the benchmarks
state=$(tesk_state_dir)

bench_need() {
  command -v "$1" >/dev/null || { echo "bench: $1 is not installed" >&2; exit 1; }
}

# ms CMD...: runs the command with no input or output and prints its wall
# time in milliseconds.
ms() {
  local a=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 </dev/null
  awk -v a="$a" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}

# run_line DIR: the guest line of `tesk run true` in DIR (mkdir, mount, cd).
run_line() {
  local h
  h=$(printf '%s' "$1" | sha256sum | cut -c1-8)
  printf '%s\n' "mkdir -p '/workspace/$h' && mount -t 9p ws_$h '/workspace/$h' -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd '/workspace/$h' && true"
}

# add A B: the sum of two decimal numbers.
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
