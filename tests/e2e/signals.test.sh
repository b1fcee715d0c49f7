#!/bin/bash
# Signals to tesk reach the guest command on a real guest: a loop started by
# `tesk run` in the background is sent SIGTERM, SIGINT and SIGHUP (to tesk
# alone), without and with the shared connection (vm.ssh_multiplex), and
# also with ssh -c: the loop stops (its file stops growing), tesk exits
# 128+N within a bound, and the guest keeps no trace of the run. On a
# terminal a Ctrl-C ends the command and tesk exits 130. A stop from another
# shell during a run is told by the run. One boot for all.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

P="$HOME/project"
mkdir -p "$P" "$HOME/.config/tesk"
cd "$P" || fail "cd"
out=$(tesk_retry_boot "$HOME/err" tesk run true) || fail "first run: $(cat "$HOME/err")"

loop='while :; do echo tick >> after.txt; sleep 1; done'
lines() { wc -l <"$P/after.txt" 2>/dev/null || echo 0; }
# waits SECONDS CONDITION...: polls the condition every 0.1 s.
waits() {
  local n=$(($1 * 10)) i
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
started() { (($(lines) >= 1)); }

# multiplex command signal
cases="false run TERM
false run INT
false run HUP
true run TERM
true run INT
true run HUP
true ssh TERM
false ssh INT"
while read -r mux command sig; do
  what="ssh_multiplex = $mux, $command, SIG$sig"
  printf '[vm]\nssh_multiplex = %s\n' "$mux" >"$HOME/.config/tesk/tesk.toml"
  rm -f "$P/after.txt"
  args=(run -- "$loop")
  # ssh -c runs in root's home: the loop writes into the workspace by path.
  [[ "$command" == ssh ]] && args=(ssh -c "cd $(tesk run pwd </dev/null) && $loop")
  set -m
  # SIGINT's usual action even when this script was started with it ignored.
  env --default-signal=INT "$TESK_BIN" "${args[@]}" >"$HOME/out" 2>&1 </dev/null &
  pid=$!
  set +m
  waits 60 started || fail "$what: the loop did not start: $(cat "$HOME/out")"
  sent=$(date +%s%N)
  kill -"$sig" "$pid"
  wait "$pid"
  rc=$?
  took=$((($(date +%s%N) - sent) / 1000000))
  ((rc == 128 + $(kill -l "$sig"))) || fail "$what: status $rc: $(cat "$HOME/out")"
  ((took < 15000)) || fail "$what: tesk ended $took ms after the signal"
  printf 'NOTE: %s: tesk ended %d ms after the signal\n' "$what" "$took" >&2
  n=$(lines)
  sleep 3
  (($(lines) == n)) || fail "$what: the loop went on: $n lines, then $(lines)"
  left=$(tesk_guest_ssh 'ls /run/tesk-run-* 2>/dev/null; pgrep -fc "echo tic[k]" || true' </dev/null)
  [[ "$left" == 0 ]] || fail "$what: left in the guest: $left"
done <<<"$cases"

# On a terminal: Ctrl-C reaches the command as the terminal's own interrupt.
printf '[vm]\n' >"$HOME/.config/tesk/tesk.toml"
rm -f "$P/after.txt"
out=$(python3 - "$TESK_BIN" "$loop" "$P/after.txt" <<'EOF'
import os, sys, time
tesk, loop, ticks = sys.argv[1:4]
pid, fd = os.forkpty()
if pid == 0:
    os.execv(tesk, [tesk, "run", "--", loop])
for _ in range(600):
    if os.path.exists(ticks) and os.path.getsize(ticks) > 0:
        break
    time.sleep(0.1)
os.write(fd, b"\x03")
try:
    while os.read(fd, 4096):
        pass
except OSError:
    pass
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
EOF
)
[[ "$out" == 130 ]] || fail "Ctrl-C on a terminal: status $out"
n=$(lines)
sleep 3
(($(lines) == n)) || fail "Ctrl-C on a terminal: the loop went on"

# A stop from another shell while a command runs: the run says so.
rm -f "$P/after.txt"
"$TESK_BIN" run -- "$loop" >"$HOME/out" 2>"$HOME/err" </dev/null &
pid=$!
waits 60 started || fail "the loop before the stop did not start: $(cat "$HOME/err")"
tesk stop >/dev/null || fail "stop"
wait "$pid"
rc=$?
((rc == 255)) || fail "the run stopped under it: status $rc: $(cat "$HOME/err")"
[[ "$(cat "$HOME/err")" == *"[ERROR] The VM was stopped while the command ran" ]] \
  || fail "the run stopped under it said: $(cat "$HOME/err")"
echo "PASS signals"
