#!/bin/bash
# Ten runs started at once from ten directories with the VM stopped: one of
# them boots the VM, that boot shares every directory, and each run sees its
# own directory's file in the guest and exits 0. Many runs on a running guest
# are the case of run-parallel-many.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  tail -n 20 "$HOME/.local/state/tesk/serial.log" >&2 2>/dev/null
  exit 1
}
N=10

# One round of N parallel runs; sets ok and hung (runs whose boot never
# answered under TCG).
round() {
  local i pids=() rc
  ok=0
  hung=0
  for i in $(seq "$N"); do
    mkdir -p "$HOME/p$i"
    printf 'file %s\n' "$i" >"$HOME/p$i/mark.txt"
    (cd "$HOME/p$i" && PWD=$HOME/p$i exec "$TESK_BIN" run cat mark.txt) \
      >"$HOME/out.$i" 2>"$HOME/err.$i" </dev/null &
    pids+=($!)
  done
  for i in $(seq "$N"); do
    rc=0
    wait "${pids[$((i - 1))]}" || rc=$?
    if ((rc == 0)); then
      [[ "$(tail -n 1 "$HOME/out.$i")" == "file $i" ]] || fail "run $i printed: $(cat "$HOME/out.$i")"
      ok=$((ok + 1))
    elif grep -q 'SSH not available' "$HOME/err.$i"; then
      hung=$((hung + 1))
    else
      fail "run $i: status $rc: $(cat "$HOME/err.$i")"
    fi
  done
}

round
if ((ok == 0 && hung > 0)); then
  sleep 3  # the killed QEMU lets go of the overlay
  round
fi
((ok == N)) || fail "$ok of $N runs succeeded ($hung saw the boot hang)"
booted=$(cat "$HOME"/out.* | grep -c 'VM started with PID')
((booted == 1)) || fail "$booted runs booted a VM"
echo "all $N parallel runs succeeded on one VM" >&2
