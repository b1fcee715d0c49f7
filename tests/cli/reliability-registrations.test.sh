#!/bin/bash
# 50 runs at once from 50 directories, on a stopped VM, in several rounds:
# every run succeeds (the boot shares each directory registered while it
# waited), every directory ends up in the registry (none lost to another run's
# save), the file is whole JSON with the right derived fields, and one QEMU is
# launched per round.
. "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || skip "python3 is not installed"
use_vm_stubs

ROUNDS=${RELIABILITY_ROUNDS:-4}
N=50
lost_total=0
for round in $(seq "$ROUNDS"); do
  kill_fake_vms
  : >"$FAKE_VM_PIDS"
  rm -f "$STATE/workspaces.json" "$STATE/vm.pid" "$STATE/ssh.port" "$CALLS"/*
  pids=()
  for i in $(seq "$N"); do
    d="$T/r$round/dir-$i"
    mkdir -p "$d"
    (cd "$d" && PWD=$d exec "$TESK_BIN" run true) >"$T/out.$i" 2>"$T/err.$i" </dev/null &
    pids+=($!)
  done
  for i in $(seq "$N"); do
    rc=0
    wait "${pids[$((i - 1))]}" || rc=$?
    [ "$rc" = 0 ] || fail "round $round, run $i: status $rc: $(cat "$T/err.$i")"
  done
  expect_eq "round $round: QEMU launches" "$(calls qemu-system-x86_64)" 1
  expect_eq "round $round: logins" "$(login_calls)" "$N"
  # Every directory once, with the fields derived from its path.
  lost=$(python3 - "$STATE/workspaces.json" "$T/r$round" "$N" <<'PY'
import hashlib, json, sys
entries = json.load(open(sys.argv[1]))
want = {f"{sys.argv[2]}/dir-{i}" for i in range(1, int(sys.argv[3]) + 1)}
paths = [e["host_path"] for e in entries]
assert len(paths) == len(set(paths)), "duplicate entries"
assert set(paths) <= want, f"unexpected entries: {set(paths) - want}"
for e in entries:
    h = hashlib.sha256(e["host_path"].encode()).hexdigest()[:8]
    assert (e["hash"], e["mount_tag"], e["guest_path"]) == (h, "ws_" + h, "/workspace/" + h), e
print(len(want - set(paths)))
PY
  ) || fail "round $round: registry check failed: $(head -c 2000 "$STATE/workspaces.json")"
  lost_total=$((lost_total + lost))
  echo "round $round: $N runs, $lost registrations lost" >&2
done
expect_eq "registrations lost in $ROUNDS rounds of $N runs" "$lost_total" 0
