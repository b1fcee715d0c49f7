#!/bin/bash
# SIGINT, SIGTERM and SIGHUP that reach tesk while `run` or `ssh` waits for
# the login (timeout, a closed terminal, a Ctrl-C) are passed on to sshpass;
# tesk keeps waiting and exits with the status the login ends with, and no
# sshpass or ssh is left behind.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
P="$T/project"
mkdir -p "$P"
register_ws "$P"
run_tesk start
[ "$RC" = 0 ] || fail "start: status $RC: $ERR"

# The login: sshpass starts ssh in a process group of its own (the real one
# gives it a session and terminal of its own), passes the three signals on to it and ends with
# ssh's status; ssh ends on each of them with status 100 plus its number.
# Both record what they received. Probes and the stop's flush succeed.
cat >"$STUBS/ssh-standin" <<'STUB'
#!/bin/bash
for s in INT TERM HUP; do
  trap "echo ssh:$s >>\"\$TESK_TEST_CALLS/signals\"; exit \$((100 + $(kill -l $s)))" $s
done
echo $$ >"$TESK_TEST_CALLS/ssh.pid"   # ready: the traps are set
while :; do sleep 0.05; done
STUB
chmod +x "$STUBS/ssh-standin"
sshpass_stub '
case $kind in probe | flush) exit 0 ;; esac
for s in INT TERM HUP; do
  trap "echo sshpass:$s >>\"\$TESK_TEST_CALLS/signals\"; kill -$s \$child" $s
done
set -m
ssh-standin &
child=$!
set +m
echo $$ >"$TESK_TEST_CALLS/sshpass.pid"   # ready: traps set, child known
# A wait cut short by a trapped signal returns 128 plus its number; once
# ssh has ended, wait gives its own status.
while kill -0 $child 2>/dev/null; do wait $child; done
wait $child'

# command signal target
cases='run TERM tesk
run HUP tesk
run INT tesk
run INT group
ssh TERM tesk
ssh HUP group'
while read -r command sig target; do
  what="$command, SIG$sig to $target"
  rm -f "$CALLS/signals" "$CALLS/ssh.pid" "$CALLS/sshpass.pid"
  args=(ssh)
  [ "$command" = run ] && args=(run sleep 30)
  set -m
  (cd "$P" && exec "$TESK_BIN" "${args[@]}") >"$T/stdout" 2>"$T/stderr" </dev/null &
  pid=$!
  set +m
  for ((i = 0; i < 200; i++)); do [ -s "$CALLS/ssh.pid" ] && [ -s "$CALLS/sshpass.pid" ] && break; sleep 0.05; done
  [ -s "$CALLS/ssh.pid" ] && [ -s "$CALLS/sshpass.pid" ] || fail "$what: the login did not start: $(cat "$T/stderr")"
  if [ "$target" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
  set +e
  wait "$pid"
  rc=$?
  set -e
  num=$(kill -l "$sig")
  expect_eq "$what: status" "$rc" $((100 + num))
  expect_contains "$what: sshpass got it" "$(cat "$CALLS/signals")" "sshpass:$sig"
  expect_contains "$what: ssh got it" "$(cat "$CALLS/signals")" "ssh:$sig"
  expect_eq "$what: tesk's output" "$(cat "$T/stderr")" ""
  for p in "$(cat "$CALLS/sshpass.pid")" "$(cat "$CALLS/ssh.pid")"; do
    for ((i = 0; i < 40; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    ! kill -0 "$p" 2>/dev/null || { kill -KILL "$p"; fail "$what: process $p was left running"; }
  done
done <<<"$cases"

run_tesk stop
