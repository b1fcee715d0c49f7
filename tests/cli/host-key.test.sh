# The VM's host key under vm.login = "key", with stand-ins: each launch pins
# the key in known_hosts for its own port (a stale file of an earlier boot
# is replaced, a launch on the next port after a port race names that port),
# and a first probe that ssh ends refusing the host key (what ssh says when
# another server answers on the port) ends the start at once with an error
# that says so: no further probe, the VM killed, no run-state file left. A
# host key directory that other accounts can enter is refused before
# anything is launched.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"

host_key="$DATA/host-key/ssh_host_ed25519_key"
# The key login's ssh: the probe says and does what FAKE_HOST_KEY asks:
# "refused" as ssh does when the server's key is not the pinned one, "ok"
# otherwise. The known_hosts the probe saw is kept.
key_ssh_stub() {
  kind_stub ssh '
case $kind in
  probe)
    cat "$HOME/.local/state/tesk/known_hosts" >>"$TESK_TEST_CALLS/known-at-probe" 2>/dev/null || true
    if [ "${FAKE_HOST_KEY:-ok}" = refused ]; then
      printf "%s\n" "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@" \
        "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @" \
        "Host key for [localhost]:2222 has changed and you have requested strict checking." \
        "Host key verification failed." >&2
      exit 255
    fi
    exit 0 ;;
esac
exit 0'
}
fresh() {
  kill_fake_vms
  rm -rf "$HOME" "$CALLS"
  mkdir -p "$HOME" "$CALLS" "$CONF"
  vm_stubs
  key_ssh_stub
  base_image
  printf '[vm]\nlogin = "key"\nboot_timeout = 5\n' >"$CONF/tesk.toml"
}
pinned() { printf '[localhost]:%s %s\n' "$1" "$(cut -d' ' -f1,2 "$host_key.pub")"; }

# --- pinned per launch ------------------------------------------------------------
# Each case: launches that fail on a taken port | the port the VM gets.
for c in "|2222" "1|2223"; do
  IFS='|' read -r fails port <<<"$c"
  fresh
  # A file left by an earlier boot, naming another key for the port.
  mkdir -p "$STATE"
  printf '[localhost]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOfAnEarlierBootxxxxxxxxxxxxxxxx\n' \
    >"$STATE/known_hosts"
  export FAKE_QEMU_PORT_FAILS="$fails"
  run_tesk start
  unset FAKE_QEMU_PORT_FAILS
  [ "$RC" = 0 ] || fail "pin ($c): status $RC: $ERR"
  expect_eq "pin ($c): known_hosts" "$(cat "$STATE/known_hosts")" "$(pinned "$port")"
  expect_eq "pin ($c): what the first probe saw" "$(cat "$CALLS/known-at-probe")" "$(pinned "$port")"
  expect_eq "pin ($c): known_hosts mode" "$(stat -c %a "$STATE/known_hosts")" 600
  run_tesk stop
  [ ! -e "$STATE/known_hosts" ] || fail "pin ($c): known_hosts outlived the stop"
done

# The same host key at the next boot (and after a reset, which keeps it).
before=$(cat "$host_key.pub")
run_tesk reset
run_tesk start
[ "$RC" = 0 ] || fail "start after reset: status $RC: $ERR"
expect_eq "host key after a reset" "$(cat "$host_key.pub")" "$before"
run_tesk stop

# --- another host key on the port -------------------------------------------------
fresh
export FAKE_HOST_KEY=refused
SECONDS=0
run_tesk start
unset FAKE_HOST_KEY
expect_eq "refused: status" "$RC" 1
expect_eq "refused: error" "$ERR" "[ERROR] VM started but SSH not available: the SSH server on port 2222 did not present this VM's host key (ssh: Host key verification failed); tesk did not log in. Another program may be answering on that port, or the guest image does not take the host key that tesk gives it (an image built before that: rebuild it with 'tesk rebuild')
"
expect_eq "refused: probes" "$(calls ssh)" 1
((SECONDS < 4)) || fail "refused: the start took ${SECONDS}s, as if it waited for the boot timeout"
! grep -q "never accepted the login key" "$T/stdout" || fail "refused: the key warning was printed: $OUT"
expect_eq "refused: fake VMs left" "$(fake_vms_alive)" 0
for f in vm.pid ssh.port known_hosts vm.login; do
  [ ! -e "$STATE/$f" ] || fail "refused: $f left"
done

# --- a host key directory others can enter ----------------------------------------
fresh
mkdir -p "$DATA/host-key"
chmod 0755 "$DATA/host-key"
run_tesk start
expect_eq "open host key directory: status" "$RC" 1
expect_eq "open host key directory: error" "$ERR" "[ERROR] the SSH host key at $DATA/host-key cannot be used: other users have access to it (mode 0755)
"
expect_eq "open host key directory: launches" "$(calls qemu-system-x86_64)" 0
