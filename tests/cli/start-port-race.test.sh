# tesk start when the port it found free is taken before QEMU binds it (two
# starts probing at once): QEMU fails to set up the forward, and the search
# goes on from the next port, a bounded number of times.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"

fwd() { printf 'user,id=n0,hostfwd=tcp:127.0.0.1:%s-:22' "$1"; }

# Each case: launches that fail | ports nc reports taken | the ports of the
# launches in order | the ports probed in order | the port the VM got (or
# "none" when the start fails).
for c in \
  "1||2222 2223|2222 2223|2223" \
  "2|2223|2222 2224 2225|2222 2223 2224 2225|2225" \
  "all||$(seq -s ' ' 2222 2232)|$(seq -s ' ' 2222 2232)|none"; do
  IFS='|' read -r fails taken want_launch want_probe want_port <<<"$c"
  kill_fake_vms
  rm -rf "$HOME" "$CALLS"
  mkdir -p "$HOME" "$CALLS"
  vm_stubs
  base_image
  export FAKE_QEMU_PORT_FAILS="$fails" FAKE_NC_TAKEN="$taken"
  run_tesk start

  launched=""
  for ((i = 1; i <= $(calls qemu-system-x86_64); i++)); do
    p=$(qemu_args "$i" | sed -n 's/^user,id=n0,hostfwd=tcp:127\.0\.0\.1:\([0-9]*\)-:22$/\1/p')
    launched+="${launched:+ }$p"
  done
  expect_eq "$fails: launch ports" "$launched" "$want_launch"
  probed=""
  for ((i = 1; i <= $(calls nc); i++)); do probed+="${probed:+ }$(call_args nc "$i" | tail -n 1)"; done
  expect_eq "$fails: probed ports" "$probed" "$want_probe"

  if [ "$want_port" = none ]; then
    expect_eq "$fails: status" "$RC" 1
    expect_eq "$fails: error" "$ERR" "[ERROR] failed to start QEMU: exit status 1: qemu-system-x86_64: -netdev $(fwd 2232): Could not set up host forwarding rule 'tcp:127.0.0.1:2232-:22'
"
    [ ! -e "$STATE/ssh.port" ] || fail "$fails: port file written"
    [ ! -e "$STATE/vm.pid" ] || fail "$fails: PID file left"
    continue
  fi
  [ "$RC" = 0 ] || fail "$fails: status $RC, stderr: $ERR"
  expect_eq "$fails: stderr" "$ERR" ""
  expect_eq "$fails: port file" "$(cat "$STATE/ssh.port")" "$want_port"
  expect_contains "$fails: probe port" "$(call_args sshpass)" "
-p
$want_port
"
  # The last launch's vector is the first one's with only the port changed.
  n=$(calls qemu-system-x86_64)
  expect_eq "$fails: last vector" "$(qemu_args "$n")" "$(qemu_args 1 | sed "s/^$(fwd 2222)\$/$(fwd "$want_port")/")"
done
