#!/bin/bash
# SIGINT, SIGTERM and SIGHUP that reach tesk while `run` or `ssh -c` waits
# (timeout, a closed terminal, a Ctrl-C, to tesk alone or to its whole
# process group) reach the guest command's process group as the same
# signal, through a second login; tesk waits for the command to end and
# exits with the status it brings back, 128 plus the signal's number for a
# command that the signal ended, also when the login itself was ended by
# the signal. Nothing of the command runs afterwards, and a signal that
# comes before the command has started keeps it from starting.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
P="$T/project"
mkdir -p "$P"
register_ws "$P"
run_tesk start
[ "$RC" = 0 ] || fail "start: status $RC: $ERR"

# Every login runs its command as the guest's sshd would (guest-sshd.py);
# the stop's flush succeeds. A login whose command is the test's waits for
# $T/go first when it exists as a file named "hold" (a slow login).
export FAKE_GUEST_RUN="$T/guest-run" FAKE_VM_PIDFILE="$STATE/vm.pid"
mkdir -p "$FAKE_GUEST_RUN"
sshpass_stub '
[ "$kind" = flush ] && exit 0
case "${*: -1}" in *after.txt*) [ -e "'"$T"'/hold" ] && { : >"'"$T"'/held"; while [ ! -e "'"$T"'/go" ]; do sleep 0.02; done; } ;; esac
exec python3 "'"$TESK_SOURCE_DIR"'/tests/cli/guest-sshd.py" "$@"'

# The guest command: writes a line every 0.25 s; "trapping" ends on SIGTERM
# with status 3 of its own. (A SIGINT that comes while bash forks lets its
# loop go on until the grace's SIGKILL: the pause keeps that rare.)
loop='echo $$ >'"$T"'/cmd.pid; while :; do echo tick >>'"$T"'/after.txt; sleep 0.25; done'
trapping='trap "exit 3" TERM; '"$loop"

# command signal target guest-command status
cases="run TERM tesk loop 143
run HUP tesk loop 129
run INT tesk loop 130
run INT group loop 130
run TERM tesk trapping 3
ssh HUP tesk loop 129
run TERM early loop 143"
while read -r command sig target guest want; do
  what="$command, SIG$sig to $target, $guest"
  rm -f "$T/after.txt" "$T/cmd.pid" "$T/hold" "$T/held" "$T/go" "$CALLS/guest-sessions"
  line=${!guest}
  args=(ssh -c "$line")
  [ "$command" = run ] && args=(run "$line")
  [ "$target" = early ] && : >"$T/hold"
  set -m
  # With the signals' usual actions, also when this script was started with
  # SIGINT ignored (in the background of a shell without job control).
  (cd "$P" && exec env --default-signal=INT,QUIT "$TESK_BIN" "${args[@]}") >"$T/stdout" 2>"$T/stderr" </dev/null &
  pid=$!
  set +m
  ready="$T/after.txt"
  [ "$target" = early ] && ready="$T/held"
  for ((i = 0; i < 200; i++)); do [ -e "$ready" ] && [ -s "$T/cmd.pid" -o "$target" = early ] && break; sleep 0.05; done
  [ -e "$ready" ] || fail "$what: the command did not start: $(cat "$T/stderr")"
  sent=$SECONDS
  if [ "$target" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
  if [ "$target" = early ]; then
    # The signal's login comes first; then the command's login goes on.
    for ((i = 0; i < 200; i++)); do [ -e "$FAKE_GUEST_RUN"/tesk-run-*.sig ] && break; sleep 0.05; done
    : >"$T/go"
  fi
  set +e
  wait "$pid"
  rc=$?
  set -e
  expect_eq "$what: status" "$rc" "$want"
  ((SECONDS - sent <= 5)) || fail "$what: tesk took $((SECONDS - sent)) s to end"
  expect_eq "$what: tesk's output" "$(cat "$T/stdout")" ""
  if [ "$target" = early ]; then
    [ ! -e "$T/after.txt" ] || fail "$what: the command ran after the signal"
  else
    # Not a line more, and no process of the command's group left.
    lines=$(wc -l <"$T/after.txt")
    sleep 0.3
    expect_eq "$what: lines after the end" "$(wc -l <"$T/after.txt")" "$lines"
    # A member that is only a zombie has ended: the guest's init (here, this
    # machine's) has yet to reap it.
    for s in $(cat "$CALLS/guest-sessions"); do
      [ -z "$(ps -e -o pgid=,stat= | awk -v g="$s" '$1 == g && $2 !~ /^Z/')" ] ||
        { kill -KILL -- -"$s"; fail "$what: guest group $s left running"; }
    done
  fi
  expect_eq "$what: guest files left" "$(cd "$FAKE_GUEST_RUN" && echo tesk-run-*)" "tesk-run-*"
done <<<"$cases"

run_tesk stop
