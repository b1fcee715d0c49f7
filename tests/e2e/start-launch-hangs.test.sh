#!/bin/bash
# A real QEMU whose vhost-user back end accepts the connection and never
# answers (a stand-in for virtiofsd that holds its socket and reads nothing)
# never daemonizes. SIGINT to tesk's process group, as a terminal's Ctrl-C
# sends it, ends the start at once: QEMU (its parent and its daemon) and the
# back ends are killed, no run-state file is left, status 130, the usual
# message. Without a signal the launch ends at boot_timeout. As the test
# user: the daemons run in its user namespace.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
if ((EUID == 0)) && [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]]; then
  tesk_guest_ensure_subids "${TESK_GUEST_USER:-tesk-e2e}"
fi
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
stub="$HOME/mute-virtiofsd"
# It holds the listening socket at fd 3 and never accepts; its command line
# names it.
printf '#!/bin/bash\nexec -a "$0" sleep 600\n' >"$stub"
chmod 755 "$stub"
mkdir -p "$HOME/.config/tesk"
printf '[vm]\nshare = "virtiofs"\nvirtiofsd = "%s"\n' "$stub" >"$HOME/.config/tesk/tesk.toml"

# left: the QEMU and stand-in processes of this HOME still running.
left() {
  local d cmd
  for d in /proc/[0-9]*; do
    tesk_guest_alive "${d#/proc/}" || continue
    cmd="$(tr '\0' ' ' 2>/dev/null <"$d/cmdline")"
    [[ "$cmd" == *"$state/vm.pid"* || "$cmd" == "$stub "* ]] && printf '%s ' "${d#/proc/}"
  done
  return 0
}
# start_bg: tesk start in the background in a process group of its own.
start_bg() {
  set -m
  "$TESK_BIN" start >"$HOME/out" 2>"$HOME/err" </dev/null &
  pid=$!
  set +m
}
# wait_exit SECONDS WHAT: waits for tesk to end; sets rc.
wait_exit() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do tesk_guest_alive "$pid" || break; sleep 0.1; done
  if tesk_guest_alive "$pid"; then
    kill -KILL -- -"$pid"
    fail "$2: tesk had not ended $1 s later"
  fi
  wait "$pid"
  rc=$?
}

# SIGINT once QEMU has been held for a while: its daemon wrote the PID file
# and waits on the back end; tesk still waits for the launch.
start_bg
for ((i = 0; i < 300; i++)); do [[ -s "$state/vm.pid" ]] && break; sleep 0.1; done
[[ -s "$state/vm.pid" ]] || fail "QEMU never wrote its PID file: $(cat "$HOME/err")"
sleep 3
tesk_guest_alive "$pid" || fail "the start ended by itself: $(cat "$HOME/err")"
[[ -n "$(tesk_guest_qemu_pids_with "$state/vm.pid")" ]] || fail "no QEMU runs"
kill -INT -- -"$pid"
wait_exit 10 "SIGINT"
((rc == 130)) || fail "SIGINT: status $rc: $(cat "$HOME/err")"
grep -q "start interrupted (interrupt): the VM was stopped" "$HOME/err" || fail "SIGINT: $(cat "$HOME/err")"
[[ -z "$(left)" ]] || fail "SIGINT: processes left: $(left)"
[[ ! -e "$state/vm.pid" && ! -e "$state/ssh.port" && ! -e "$state/virtiofsd.pids" ]] \
  || fail "SIGINT: run-state files left: $(ls "$state")"

# The limit: boot_timeout.
printf 'boot_timeout = 5\n' >>"$HOME/.config/tesk/tesk.toml"
start_bg
wait_exit 30 "the limit"
((rc == 1)) || fail "the limit: status $rc: $(cat "$HOME/err")"
grep -q "QEMU did not finish setting up the VM within 5s (vm.boot_timeout), and was killed" "$HOME/err" \
  || fail "the limit: $(cat "$HOME/err")"
[[ -z "$(left)" ]] || fail "the limit: processes left: $(left)"
[[ ! -e "$state/vm.pid" && ! -e "$state/virtiofsd.pids" ]] || fail "the limit: run-state files left: $(ls "$state")"
out=$(tesk status) || fail "status"
[[ "$out" == "VM Status: Stopped"* ]] || fail "status says: $out"
echo "PASS start-launch-hangs"
