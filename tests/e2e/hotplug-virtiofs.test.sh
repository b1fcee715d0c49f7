#!/bin/bash
# Directories registered while a virtiofs VM runs get their share at once,
# as the unprivileged test user when started as root (TESK_GUEST_KEEP_ROOT=1
# keeps root). One boot: 10 new directories one after the other, each sees
# its own files and writes back, the QEMU PID stays; 10 new directories by
# parallel runs at once; status lists them; 24 parallel runs in 4
# directories, 4 rounds, all inside their share; the ports run out with a
# clear message and nothing left behind; stop leaves no daemon, socket or
# record.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib

# Subordinate ids for the test user (tesk_guest_ensure_subids).
if ((EUID == 0)) && [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]]; then
  tesk_guest_ensure_subids "${TESK_GUEST_USER:-tesk-e2e}"
fi
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

virtiofsd=""
for p in "$(command -v virtiofsd)" /usr/lib/qemu/virtiofsd /usr/libexec/virtiofsd; do
  [[ -n "$p" && -x "$p" ]] && { virtiofsd=$p; break; }
done
[[ -n "$virtiofsd" ]] || tesk_guest_skip "virtiofsd is not installed (Debian: qemu-system-common)"
state=$(tesk_state_dir)
mkdir -p "$HOME/.config/tesk"
printf '[vm]\nshare = "virtiofs"\n' >>"$HOME/.config/tesk/tesk.toml"

# The virtiofsd processes of this HOME still running.
daemons() {
  local d n=0
  for d in /proc/[0-9]*; do
    [[ "$(cat "$d/comm" 2>/dev/null)" == virtiofsd ]] || continue
    tesk_guest_alive "${d#/proc/}" || continue
    [[ "$(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)" == *"source=$HOME/"* ]] && n=$((n + 1))
  done
  echo "$n"
}

# in_dir DIR COMMAND...: tesk in DIR, its PWD set as a shell would.
in_dir() {
  local dir=$1
  shift
  (cd "$dir" && PWD=$dir exec "$TESK_BIN" "$@") </dev/null
}

# Boot in one directory (once more if the boot hung under TCG).
mkdir -p "$HOME/p0" && echo boot >"$HOME/p0/marker"
rc=0
out=$(cd "$HOME/p0" && tesk_retry_boot "$HOME/err" tesk run cat marker) || rc=$?
((rc == 0)) || fail "first run: $out $(cat "$HOME/err")"
[[ "$out" == *boot ]] || fail "first run printed: $out"
vm=$(tesk_guest_vm_pid) || fail "no VM after the first run"
per_share=$(($(daemons) / 5))  # 4 caches and the workspace
((per_share >= 1)) || fail "$(daemons) daemon processes for 5 shares"
qmp=$(find "$HOME/run/tesk" -name '*-qmp.sock' 2>/dev/null | head -n 1)
[[ -S "$qmp" ]] || fail "no control socket in $HOME/run/tesk"
[[ "$(stat -c %a "$qmp")" == 600 ]] || fail "control socket mode $(stat -c %a "$qmp")"

# 10 new directories, one after the other.
for i in $(seq 1 10); do
  d="$HOME/s$i"
  mkdir -p "$d" && printf 'seq %s\n' "$i" >"$d/marker"
  out=$(in_dir "$d" run 'cat marker && echo "back $(pwd)" >back.txt && mount | grep -c " on $(pwd) type virtiofs"' 2>&1) \
    || fail "run in new directory $i: $out"
  [[ "$out" == *"seq $i"* ]] || fail "new directory $i: $out"
  [[ "${out##*$'\n'}" == 1 ]] || fail "new directory $i is not one virtiofs mount: $out"
  [[ "$(cat "$d/back.txt" 2>/dev/null)" == "back /workspace/"* ]] || fail "no write back from directory $i"
  [[ "$(tesk_guest_vm_pid)" == "$vm" ]] || fail "the VM was restarted for directory $i"
done
# A second run in an added directory uses its share as it is.
out=$(in_dir "$HOME/s3" run cat marker 2>&1) || fail "second run in s3: $out"
[[ "$out" == "seq 3" ]] || fail "second run in s3: $out"

# 10 new directories registered by parallel runs at once.
pids=()
for i in $(seq 1 10); do
  d="$HOME/q$i"
  mkdir -p "$d" && printf 'par %s\n' "$i" >"$d/marker"
  in_dir "$d" run "cat marker && echo par-back $i >back.txt" >"$HOME/q.out.$i" 2>"$HOME/q.err.$i" &
  pids+=($!)
done
for i in $(seq 1 10); do
  wait "${pids[$((i - 1))]}" || fail "parallel new directory $i: $(cat "$HOME/q.err.$i")"
  [[ "$(cat "$HOME/q.out.$i")" == "par $i" ]] || fail "parallel new directory $i: $(cat "$HOME/q.out.$i")"
  [[ "$(cat "$HOME/q$i/back.txt" 2>/dev/null)" == "par-back $i" ]] || fail "no write back from q$i"
done
[[ "$(tesk_guest_vm_pid)" == "$vm" ]] || fail "the VM was restarted for the parallel directories"
out=$(tesk status) || fail "status: $out"
for d in "$HOME/s1" "$HOME/s10" "$HOME/q1" "$HOME/q10"; do
  [[ "$out" == *" -> $d"$'\n'* || "$out" == *" -> $d" ]] || fail "status does not list $d: $out"
done
((25 * per_share == $(daemons))) || fail "$(daemons) daemon processes for 25 shares"

# Parallel runs in 4 directories (2 added, 1 of the boot's, 1 added by a
# parallel run), 4 rounds of 24: each command runs in its share, never in
# the bare mount point on the guest's disk.
race=("$HOME/s1" "$HOME/s2" "$HOME/p0" "$HOME/q1")
for d in "${race[@]}"; do touch "$d/.marker"; done
inside=0
for round in 1 2 3 4; do
  pids=()
  for i in $(seq 0 23); do
    in_dir "${race[$((i % 4))]}" run 'test -e .marker || echo OUT $(pwd)' >"$HOME/r.out.$i" 2>&1 &
    pids+=($!)
  done
  for i in $(seq 0 23); do
    rc=0
    wait "${pids[$i]}" || rc=$?
    if ((rc == 0)) && ! grep -q OUT "$HOME/r.out.$i"; then
      inside=$((inside + 1))
    else
      echo "round $round run $i: status $rc: $(cat "$HOME/r.out.$i")" >&2
    fi
  done
done
((inside == 96)) || fail "$inside of 96 parallel runs ran inside their share"

# The ports run out: 20 are taken, 12 more fill them, the 33rd is refused
# with the reason and leaves no daemon, socket or record of its own.
for i in $(seq 1 12); do
  mkdir -p "$HOME/f$i"
  out=$(in_dir "$HOME/f$i" run true 2>&1) || fail "added directory $((20 + i)): $out"
done
before=$(daemons)
records=$(wc -l <"$state/virtiofsd.pids")
mkdir -p "$HOME/over"
out=$(in_dir "$HOME/over" run echo ran 2>&1) && fail "a 33rd added directory ran: $out"
[[ "$out" == *"all 32 of its ports for directories added while it runs are taken"* ]] \
  || fail "33rd directory: $out"
[[ "$out" != *ran* ]] || fail "the command ran without its share: $out"
[[ "$(daemons)" == "$before" ]] || fail "the refused share left a daemon: $(daemons), not $before"
[[ "$(wc -l <"$state/virtiofsd.pids")" == "$records" ]] || fail "the refused share changed the daemon record"
[[ "$(wc -l <"$state/vm.hotplug")" == 32 ]] || fail "$(wc -l <"$state/vm.hotplug") added shares recorded, not 32"
[[ -z "$(find "$HOME/run/tesk" -name '*-hp*.sock')" ]] || fail "daemon sockets left: $(ls "$HOME/run/tesk")"
[[ "$(tesk_guest_vm_pid)" == "$vm" ]] || fail "the VM was restarted"

tesk stop >/dev/null || fail "stop"
for ((i = 0; i < 30; i++)); do
  [[ "$(daemons)" == 0 ]] && break
  sleep 0.1
done
[[ "$(daemons)" == 0 ]] || fail "$(daemons) virtiofs daemons left after stop"
for f in virtiofsd.pids vm.hotplug vm.shares; do
  [[ ! -e "$state/$f" ]] || fail "$f left after stop"
done
[[ ! -e "$qmp" ]] || fail "control socket left after stop"
echo "PASS hotplug-virtiofs"
