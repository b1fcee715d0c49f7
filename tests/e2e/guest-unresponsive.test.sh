#!/bin/bash
# A guest that stops answering (QEMU itself stopped with SIGSTOP, so that
# not even its control socket answers): ssh -c and run end within ssh's
# bounds with an error that says the guest does not respond, instead of
# hanging. Once QEMU
# runs again, so do the logins. A stopped ssh master is treated as dead: the
# next run goes on without it (and a new master takes over).
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

P="$HOME/project"
mkdir -p "$P" "$HOME/.config/tesk"
cd "$P" || fail "cd"
printf '[vm]\nssh_multiplex = true\n' >"$HOME/.config/tesk/tesk.toml"
[[ "$TESK_GUEST_ACCEL" == tcg ]] && printf 'accel = "tcg"\n' >>"$HOME/.config/tesk/tesk.toml"
tesk run true >/dev/null 2>&1
tesk stop >/dev/null 2>&1
tesk_start_retry >/dev/null || fail "start"
vm=$(tesk_guest_vm_pid) || fail "no VM"
[[ "$(tesk ssh -c 'echo alive')" == alive ]] || fail "no answer before the pause"

# masters: PIDs of this HOME's ssh masters.
masters() {
  local d cmd
  for d in /proc/[0-9]*; do
    cmd="$(tr '\0' ' ' 2>/dev/null <"$d/cmdline")" || continue
    [[ "$cmd" == "ssh "*"ControlMaster=yes"*"ControlPath=$XDG_RUNTIME_DIR/"* ]] \
      && tesk_guest_alive "${d#/proc/}" && printf '%s\n' "${d#/proc/}"
  done
  return 0
}

# A stopped master: the run still succeeds, soon, and the master is replaced.
m1=$(masters)
[[ -n "$m1" ]] || fail "no master"
kill -STOP $m1
t0=$(date +%s)
out=$(timeout 60 "$TESK_BIN" run echo past-the-master 2>"$HOME/err") || fail "run beside a stopped master: $? $(cat "$HOME/err")"
[[ "$out" == past-the-master ]] || fail "run beside a stopped master printed '$out'"
printf 'NOTE: a run beside a stopped master took %d s\n' $(($(date +%s) - t0)) >&2
tesk_guest_alive "$m1" && fail "the stopped master was left"
m2=$(masters)
[[ -n "$m2" && "$m2" != "$m1" ]] || fail "no new master: '$m2'"

# A paused guest: each login ends with the error, after ssh's 120 s connect
# limit (a run first finds the master dead: its own keep-alive probes ended
# it, or its check does not answer). The two logins wait side by side.
kill -STOP "$vm"
cmds=("ssh -c echo alive" "run echo alive")
pids=()
t0=$(date +%s)
for i in "${!cmds[@]}"; do
  # shellcheck disable=SC2086 # the words of each command line
  timeout 300 "$TESK_BIN" ${cmds[$i]} >"$HOME/out.$i" 2>"$HOME/err.$i" &
  pids+=($!)
done
for i in "${!cmds[@]}"; do
  wait "${pids[$i]}"
  rc=$?
  cmd=${cmds[$i]}
  printf 'NOTE: %s on a paused guest: status %d after %d s: %s\n' "$cmd" "$rc" "$(($(date +%s) - t0))" "$(cat "$HOME/err.$i")" >&2
  ((rc == 1)) || fail "$cmd on a paused guest: status $rc"
  grep -q '^\[ERROR\] The guest does not respond (ssh: ' "$HOME/err.$i" || fail "$cmd: $(cat "$HOME/err.$i")"
done
kill -CONT "$vm"
for ((i = 0; i < 30; i++)); do
  out=$(tesk ssh -c 'echo alive' 2>/dev/null) && break
  sleep 1
done
[[ "$out" == alive ]] || fail "no answer after QEMU runs again"
[[ "$(tesk run echo again)" == again ]] || fail "run after QEMU runs again"
tesk stop >/dev/null || fail "stop"
echo "PASS guest-unresponsive"
