#!/bin/bash
# vm.login side by side: `tesk run true` with the key login against the same
# command with the password login (sshpass), each on a running test guest of
# its own, both up at once so that both see the same machine. Two guests can
# differ in speed by themselves, so the figures come from two boots of the
# pair with the logins swapped between them; in each, one hyperfine run, then
# the two alternated in swapped order (under TCG the guests' speed drifts).
#
#   bench/login.sh [BUILD_DIR] [RUNS]   (defaults: build/release, 30 per boot)
#
# Needs the test guest image (tests/guest/build-image.sh) and hyperfine.
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
runs=${2:-30}
bench_need hyperfine

# lib.sh's HOME and a second one inside it (so that the clean-up finds its
# VM too), each with its own overlay.
homes=("$HOME" "$HOME/second")
mkdir -p "${homes[1]}/.local/share/tesk" "$HOME/project"
qemu-img create -q -f qcow2 -F qcow2 -b "$(readlink -f "$(tesk_guest_image)")" \
  "${homes[1]}/.local/share/tesk/base.qcow2"
cd "$HOME/project"
: >"$HOME/alternate"
: >"$HOME/hyperfine"
for round in 0 1; do
  pw_home=${homes[round]}
  key_home=${homes[1 - round]}
  mkdir -p "$pw_home/.config/tesk" "$key_home/.config/tesk"
  printf '[vm]\nlogin = "password"\n' >"$pw_home/.config/tesk/tesk.toml"
  printf '[vm]\nlogin = "key"\n' >"$key_home/.config/tesk/tesk.toml"
  for h in "$pw_home" "$key_home"; do
    HOME=$h "$TESK_BIN" run true >/dev/null 2>"$HOME/boot.err" \
      || { cat "$HOME/boot.err" >&2; echo "bench: the first run in $h failed" >&2; exit 1; }
  done
  [[ -e "$key_home/.local/state/tesk/vm.login" ]] || { echo "bench: the key boot left no record" >&2; exit 1; }
  # A short pause before each timed run lets the other guest finish what
  # the last command left it doing (closing the session), which would
  # otherwise count against whichever command comes next.
  hyperfine -N --style basic --warmup 5 --runs "$runs" --prepare "sleep 0.3" \
    --export-json "$HOME/login.json" \
    "env HOME=$pw_home $TESK_BIN run true" "env HOME=$key_home $TESK_BIN run true"
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["results"]; print(r[0]["mean"] * 1000, r[1]["mean"] * 1000)' \
    "$HOME/login.json" >>"$HOME/hyperfine"
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      sleep 0.3; a=$(HOME=$pw_home ms "$TESK_BIN" run true)
      sleep 0.3; b=$(HOME=$key_home ms "$TESK_BIN" run true)
    else
      sleep 0.3; b=$(HOME=$key_home ms "$TESK_BIN" run true)
      sleep 0.3; a=$(HOME=$pw_home ms "$TESK_BIN" run true)
    fi
    echo "$a $b" >>"$HOME/alternate"
  done
  HOME=$key_home "$TESK_BIN" stop >/dev/null
  HOME=$pw_home "$TESK_BIN" stop >/dev/null
done
python3 - "$HOME/hyperfine" "$HOME/alternate" <<'PY'
import sys
def means(path):
    rows = [tuple(map(float, l.split())) for l in open(path)]
    return len(rows), *(sum(x[i] for x in rows) / len(rows) for i in range(2))
_, pw, key = means(sys.argv[1])
print(f"tesk run true, login = key: {key:.1f} ms; login = password {pw:.1f} ms "
      f"(key/password {key/pw:.2f}x, target <= 1.00x; two boots, logins swapped)")
n, pw, key = means(sys.argv[2])
print(f"alternated, {n} rounds: login = key {key:.1f} ms, login = password {pw:.1f} ms "
      f"(key/password {key/pw:.2f}x)")
PY
