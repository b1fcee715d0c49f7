#!/bin/bash
# 200 runs at once on a running guest, each with its own login and then all
# over the shared connection (vm.ssh_multiplex): every one succeeds with its
# own output. The guest's sshd takes that many unauthenticated connections
# (MaxStartups) and sessions per connection (MaxSessions), and a login it
# closes before authentication anyway is tried again by tesk.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

fail() { tesk_guest_fail "$@"; }
N=${TESK_PARALLEL_RUNS:-200}
P="$HOME/project"
mkdir -p "$P" "$HOME/.config/tesk" "$HOME/par"
cd "$P" || fail "cd"
# Registered before the boot, so that the runs find their share.
tesk run true >/dev/null 2>&1
tesk stop >/dev/null 2>&1
tesk_start_retry >/dev/null || fail "start"

# round NAME: N runs at once; prints how many succeeded with their output.
round() {
  local i ok=0 t0
  rm -f "$HOME/par/"*
  t0=$(date +%s)
  for i in $(seq "$N"); do
    ("$TESK_BIN" run echo "run-$i" >"$HOME/par/$i.out" 2>"$HOME/par/$i.err"
     echo $? >"$HOME/par/$i.rc") &
  done
  wait
  for i in $(seq "$N"); do
    # A run that waited for the registry lock says so first; that line aside,
    # the output is the command's.
    if [[ "$(cat "$HOME/par/$i.rc")" == 0 &&
      "$(grep -vxF '[INFO] Waiting for another tesk command to finish...' "$HOME/par/$i.out")" == "run-$i" ]]; then
      ok=$((ok + 1))
    elif [[ -z "${shown:-}" ]]; then
      shown=1
      printf 'NOTE: %s run %s: status %s, output %s, errors %s\n' "$1" "$i" "$(cat "$HOME/par/$i.rc")" \
        "$(head -c 200 "$HOME/par/$i.out")" "$(head -c 300 "$HOME/par/$i.err")" >&2
    fi
  done
  printf 'NOTE: %s: %d of %d parallel runs succeeded in %d s\n' "$1" "$ok" "$N" $(($(date +%s) - t0)) >&2
  cat "$HOME/par/"*.err | sort | uniq -c | sort -rn | head -5 >&2
  echo "$ok"
}

own=$(round "own logins")
printf '[vm]\nssh_multiplex = true\n' >"$HOME/.config/tesk/tesk.toml"
[[ "$TESK_GUEST_ACCEL" == tcg ]] && printf 'accel = "tcg"\n' >>"$HOME/.config/tesk/tesk.toml"
shared=$(round "shared connection")
((own == N)) || fail "$own of $N runs with their own logins succeeded"
((shared == N)) || fail "$shared of $N runs over the shared connection succeeded"
tesk stop >/dev/null || fail "stop"
echo "PASS run-parallel-many"
