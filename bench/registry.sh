#!/bin/bash
# Registry at scale: `tesk status` and one lock-load-register-save cycle with
# 10,000 registered workspaces, in a throw-away HOME.
#
#   bench/registry.sh [BUILD_DIR]    (default: build/release)
#
# BUILD_DIR must hold cmd/tesk/tesk and bench/registry_cycle.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
TESK=$(realpath "$build/cmd/tesk/tesk")
CYCLE=$(realpath "$build/bench/registry_cycle")
command -v hyperfine >/dev/null || { echo "bench: hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
file="$HOME/.local/state/tesk/workspaces.json"
"$CYCLE" --fill 10000 "$file"
lines=$("$TESK" status | grep -c ' -> ')
[ "$lines" -eq 10000 ] || { echo "bench: status listed $lines workspaces, not 10000" >&2; exit 1; }

hyperfine -N --style basic --warmup 10 --runs 200 --export-json "$work/status.json" \
  "$TESK status"
# The same directory each time after the first: every run loads and saves
# 10,001 entries.
hyperfine -N --style basic --warmup 5 --runs 100 --export-json "$work/cycle.json" \
  "$CYCLE --once $file /home/user/src/bench-new"
"$CYCLE" "$file"

python3 - "$work/status.json" "$work/cycle.json" <<'PY'
import json, sys
for path, name, limit in ((sys.argv[1], "tesk status, 10,000 workspaces", 20),
                          (sys.argv[2], "load-register-save process, 10,001 workspaces", 30)):
    r = json.load(open(path))["results"][0]
    mean = r["mean"] * 1000
    print(f"{name}: mean {mean:.2f} ms, min {r['min']*1000:.2f} ms (target < {limit} ms)")
PY
