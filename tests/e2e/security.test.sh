#!/bin/bash
# The guest password stays out of sight on a real guest: while start, run and
# ssh -c work, no process of this HOME carries it on its command line (QEMU,
# the probes and the logins included), and nothing tesk prints holds it. The
# SSH forward listens on the loopback address only. One boot.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
command -v ss >/dev/null 2>&1 || tesk_guest_skip "ss (iproute2) is not installed; it shows the forward's listeners"

state=$(tesk_state_dir)
pw="${TESK_GUEST_PASSWORD:-wren}"
O="$HOME/outputs"
mkdir -p "$O"

P="$HOME/project"
mkdir -p "$P"
cd "$P" || fail "cd"

# ours PID: the process belongs to this test's tesk (its HOME is this one, or
# its command line names it, as the daemonized QEMU's does).
ours() {
  local -a env
  [[ "$2" == *"$TESK_TEST_HOME"* ]] && return 0
  mapfile -d '' -t env 2>/dev/null <"/proc/$1/environ" || return 1
  local e
  for e in "${env[@]}"; do
    [[ "$e" == "HOME=$TESK_TEST_HOME" ]] && return 0
  done
  return 1
}

# sweep LABEL REMOTE: one pass over every process's command line. A line of
# ours that holds the password is recorded in $O/leaks; an sshpass or ssh of
# ours whose command line holds REMOTE, and our QEMU, are counted as seen.
sweep() {
  local d pid comm line
  local -a argv
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    read -r comm 2>/dev/null <"$d/comm" || continue
    mapfile -d '' -t argv 2>/dev/null <"$d/cmdline" || continue
    line="${argv[*]}"
    if [[ "$line" == *"$pw"* ]]; then
      if ours "$pid" "$line"; then
        printf '%s: pid %s (%s): %s\n' "$1" "$pid" "$comm" "$line" >>"$O/leaks"
      else
        printf 'NOTE: %s: ignoring pid %s (%s) of another HOME, which holds the password text\n' \
          "$1" "$pid" "$comm" >&2
      fi
    fi
    case "$comm" in
      sshpass | ssh | qemu*)
        [[ "$comm" == qemu* || "$line" == *"$2"* ]] && ours "$pid" "$line" \
          && seen[$1:${comm%%-*}]=$((${seen[$1:${comm%%-*}]:-0} + 1)) ;;
    esac
  done
  sweeps[$1]=$((${sweeps[$1]:-0} + 1))
}
declare -A seen=() sweeps=()

# watch LABEL REMOTE OUTFILE ERRFILE ARGS...: runs tesk ARGS in the
# background and sweeps until it ends; leaves its status in $rc.
watch() {
  local label=$1 remote=$2 out=$3 err=$4 pid
  shift 4
  tesk "$@" >"$out" 2>"$err" </dev/null &
  pid=$!
  while tesk_guest_alive "$pid"; do
    sweep "$label" "$remote"
  done
  wait "$pid"
  rc=$?
}

# expect_seen LABEL PROGRAM...: the sweeps of LABEL saw each program.
expect_seen() {
  local label=$1 p
  shift
  for p in "$@"; do
    ((${seen[$label:$p]:-0} > 0)) \
      || fail "$label: none of ${sweeps[$label]:-0} sweeps saw our $p (the scan would prove nothing)"
  done
  printf '%s: %s sweeps;' "$label" "${sweeps[$label]}"
  for p in "$@"; do printf ' %s seen %s times' "$p" "${seen[$label:$p]}"; done
  printf '\n'
}

# The boot by a first run (which registers the directory), swept all along:
# QEMU's command line and the readiness probes. Booted once more if it hung
# under TCG.
for attempt in 1 2; do
  watch start "exit 0" "$O/start$attempt.out" "$O/start$attempt.err" run true
  if ((rc != 0 && attempt == 1)) && grep -q 'SSH not available' "$O/start1.err"; then
    sleep 3  # the killed QEMU lets go of the overlay
    continue
  fi
  break
done
((rc == 0)) || fail "start: status $rc: $(cat "$O/start$attempt.err")"
expect_seen start qemu sshpass ssh
# A start while the VM runs only refuses; its output is checked too.
tesk start >"$O/start-again.out" 2>"$O/start-again.err"
grep -q 'already running' "$O/start-again.err" || fail "start while running: $(cat "$O/start-again.err")"

# The forward: the port file holds the port, and every listener on it is on
# 127.0.0.1.
port=$(cat "$state/ssh.port") || fail "no port file"
[[ "$port" =~ ^[0-9]+$ ]] || fail "port file holds '$port'"
listeners=$(ss -Hltn "sport = :$port" | awk '{print $4}')
[[ -n "$listeners" ]] || fail "nothing listens on port $port: $(ss -ltn)"
while read -r l; do
  [[ "$l" == "127.0.0.1:$port" ]] || fail "port $port has a listener on $l (all: $(ss -Hltn "sport = :$port"))"
done <<<"$listeners"
printf 'listeners on %s: %s\n' "$port" "$(tr '\n' ' ' <<<"$listeners")"

# A command and a login running in the guest.
watch run "sleep 4" "$O/run.out" "$O/run.err" run sleep 4
((rc == 0)) || fail "run: status $rc: $(cat "$O/run.err")"
expect_seen run sshpass ssh qemu
watch ssh "sleep 3" "$O/ssh.out" "$O/ssh.err" ssh -c 'sleep 3'
((rc == 0)) || fail "ssh -c: status $rc: $(cat "$O/ssh.err")"
expect_seen ssh sshpass ssh qemu

tesk status >"$O/status.out" 2>"$O/status.err" || fail "status: $(cat "$O/status.err")"
grep -q "SSH Port: $port" "$O/status.out" || fail "status printed: $(cat "$O/status.out")"
tesk stop >"$O/stop.out" 2>"$O/stop.err" || fail "stop: $(cat "$O/stop.err")"

if [[ -s "$O/leaks" ]]; then
  fail "the password is on a command line: $(sort -u "$O/leaks")"
fi
for f in "$O"/*.out "$O"/*.err; do
  if grep -qF -- "$pw" "$f"; then
    fail "tesk printed the password in $(basename "$f"): $(cat "$f")"
  fi
done
echo "PASS security"
