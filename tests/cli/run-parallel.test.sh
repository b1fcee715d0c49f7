# Invocations that find the VM stopped at the same time boot it once: ten
# parallel runs start one QEMU and all succeed; so do twenty from twenty
# directories, each shared by that one QEMU; of two parallel starts one boots
# and the other reports the running VM.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
# A slow QEMU keeps the others waiting on the lock.
export FAKE_QEMU_DELAY=1

# wait_runs NAME: waits for each run in pids (run i writes $T/err.i); fails
# on the first that did not succeed, naming it NAME followed by i.
wait_runs() {
  local i rc
  for i in "${!pids[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    [ "$rc" = 0 ] || fail "$1$((i + 1)): status $rc: $(cat "$T/err.$((i + 1))")"
  done
}

P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD
pids=()
for i in $(seq 10); do
  "$TESK_BIN" run true >"$T/out.$i" 2>"$T/err.$i" </dev/null &
  pids+=($!)
done
wait_runs "run "
expect_eq "QEMU launches" "$(calls qemu-system-x86_64)" 1
expect_eq "logins" "$(login_calls)" 10
expect_eq "runs that booted" "$(cat "$T"/out.* | grep -c 'VM started with PID')" 1

# Twenty directories: the run that boots shares the directories of those
# waiting for its boot.
kill_fake_vms
rm -f "$CALLS/qemu-system-x86_64" "$CALLS/sshpass"
pids=()
for i in $(seq 20); do
  mkdir -p "$T/dir-$i"
  (cd "$T/dir-$i" && PWD=$T/dir-$i exec "$TESK_BIN" run true) >"$T/out.$i" 2>"$T/err.$i" </dev/null &
  pids+=($!)
done
wait_runs "run in dir-"
expect_eq "QEMU launches for twenty directories" "$(calls qemu-system-x86_64)" 1
expect_eq "logins from twenty directories" "$(login_calls)" 20
for i in $(seq 20); do
  expect_contains "share of dir-$i" "$(qemu_args)" "mount_tag=ws_$(ws_hash "$T/dir-$i"),"
done

kill_fake_vms
rm -f "$CALLS/qemu-system-x86_64"
for i in 1 2; do
  "$TESK_BIN" start >"$T/out.$i" 2>"$T/err.$i" </dev/null &
  pids[$i]=$!
done
ok=0
refused=0
for i in 1 2; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  if [ "$rc" = 0 ]; then
    ok=$((ok + 1))
  # The one that waited for the other's boot said so first, on stderr.
  elif [ "$(grep -vxF '[INFO] Waiting for another tesk command to finish...' "$T/err.$i")" = "[ERROR] VM is already running" ]; then
    refused=$((refused + 1))
  else
    fail "start $i: status $rc: $(cat "$T/err.$i")"
  fi
done
expect_eq "starts that booted, refused" "$ok $refused" "1 1"
expect_eq "QEMU launches by start" "$(calls qemu-system-x86_64)" 1
