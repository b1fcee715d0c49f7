#!/bin/bash
# vm.ssh_multiplex on the running test guest, side by side in one hyperfine
# run: `tesk run true` with the setting on, against its floor, the same
# guest line sent by a raw `ssh -S <socket>` over tesk's own master, and
# against `tesk run true` with the setting off (a full sshpass login).
#
#   bench/multiplex.sh [BUILD_DIR] [RUNS]   (defaults: build/release, 30)
#
# Needs the test guest image (tests/guest/build-image.sh) and hyperfine.
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
runs=${2:-30}
bench_need hyperfine

# Two settings directories; the variable picks one per command.
on="$HOME/config-on"
off="$HOME/config-off"
mkdir -p "$on/tesk" "$off/tesk" "$HOME/project"
printf '[vm]\nssh_multiplex = true\n' >"$on/tesk/tesk.toml"
printf '[vm]\nssh_multiplex = false\n' >"$off/tesk/tesk.toml"
cd "$HOME/project"
XDG_CONFIG_HOME=$on "$TESK_BIN" run true >/dev/null 2>"$HOME/boot.err" \
  || { cat "$HOME/boot.err" >&2; echo "bench: the first run failed" >&2; exit 1; }
sock=$(echo "$XDG_RUNTIME_DIR"/tesk/*-ssh.sock)
[[ -S "$sock" ]] || { echo "bench: no master after the boot" >&2; exit 1; }
port=$(cat "$state/ssh.port")
guest_line=$(run_line "$HOME/project")
line="\"$guest_line\""
raw="ssh -S $sock -p $port root@localhost $line"
hyperfine -N --style basic --warmup 5 --runs "$runs" --export-json "$HOME/mux.json" \
  "$raw" "env XDG_CONFIG_HOME=$on $TESK_BIN run true" "env XDG_CONFIG_HOME=$off $TESK_BIN run true"
# Under TCG the guest's speed drifts over minutes, which biases hyperfine's
# one-command-after-another order; the three alternated show the ratios
# without the drift.
: >"$HOME/alternate"
for ((i = 0; i < runs; i++)); do
  r=$(ms ssh -S "$sock" -p "$port" root@localhost "$guest_line")
  a=$(XDG_CONFIG_HOME=$on ms "$TESK_BIN" run true)
  b=$(XDG_CONFIG_HOME=$off ms "$TESK_BIN" run true)
  echo "$r $a $b" >>"$HOME/alternate"
done
"$TESK_BIN" stop >/dev/null
python3 - "$HOME/mux.json" "$HOME/alternate" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
raw, on, off = (x["mean"] * 1000 for x in r)
print(f"tesk run true, ssh_multiplex on: {on:.1f} ms; raw ssh -S with the same guest line {raw:.1f} ms "
      f"({on/raw:.2f}x, target <= 1.25x); setting off {off:.1f} ms ({off/on:.2f}x faster, target >= 4x)")
rows = [tuple(map(float, l.split())) for l in open(sys.argv[2])]
raw, on, off = (sum(x[i] for x in rows) / len(rows) for i in range(3))
print(f"alternated, {len(rows)} rounds: raw ssh -S {raw:.1f} ms, tesk run true on {on:.1f} ms ({on/raw:.2f}x), "
      f"off {off:.1f} ms ({off/on:.2f}x slower than on)")
PY
