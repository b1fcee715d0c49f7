#!/bin/bash
# The first `tesk run` in a new directory with 9p shares and
# new_directories = "restart" (a stop and a boot with the directory, then
# the run) against a plain boot (`tesk run` in a known directory with the VM
# stopped), side by side, with a warm run in a known directory for scale.
#
#   bench/new-directory.sh [BUILD_DIR] [ROUNDS]   (defaults: build/release, 1)
#
# Needs the test guest image (tests/guest/build-image.sh).
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${2:-1}

mkdir -p "$HOME/.config/tesk" "$HOME/known"
printf '[vm]\nnew_directories = "restart"\n' >"$HOME/.config/tesk/tesk.toml"
# at DIR: `tesk run true` in DIR; prints its wall time in ms, fails with its
# output when the run fails.
at() {
  local a=$EPOCHREALTIME
  (cd "$1" && PWD=$1 "$TESK_BIN" run true) >"$HOME/out" 2>&1 </dev/null || {
    echo "bench: tesk run in $1 failed: $(cat "$HOME/out")" >&2
    exit 1
  }
  awk -v a="$a" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}
# The first boot makes the overlay; it is not timed.
(cd "$HOME/known" && PWD=$HOME/known tesk_retry_boot "$HOME/err" "$TESK_BIN" run true >/dev/null) ||
  { echo "bench: first boot failed: $(cat "$HOME/err")" >&2; exit 1; }

restart_total=0 boot_total=0 warm_total=0
for ((i = 1; i <= rounds; i++)); do
  mkdir -p "$HOME/new-$i"
  warm=$(at "$HOME/known")
  restart=$(at "$HOME/new-$i")
  grep -q 'Restarting the VM to share' "$HOME/out" || { echo "bench: no restart: $(cat "$HOME/out")" >&2; exit 1; }
  "$TESK_BIN" stop >/dev/null
  boot=$(at "$HOME/known")
  printf 'round %d: new directory with restart %.2f s, plain boot %.2f s, warm run %.0f ms\n' \
    "$i" "$(awk -v m="$restart" 'BEGIN { print m / 1000 }')" "$(awk -v m="$boot" 'BEGIN { print m / 1000 }')" "$warm"
  restart_total=$(add "$restart_total" "$restart")
  boot_total=$(add "$boot_total" "$boot")
  warm_total=$(add "$warm_total" "$warm")
done
"$TESK_BIN" stop >/dev/null
awk -v r="$restart_total" -v b="$boot_total" -v w="$warm_total" -v n="$rounds" 'BEGIN {
  printf "tesk run in a new directory (9p, restart): %.2f s; plain boot (run, VM stopped): %.2f s (%+.2f s); warm run %.0f ms\n",
    r / n / 1000, b / n / 1000, (r - b) / n / 1000, w / n
}'
