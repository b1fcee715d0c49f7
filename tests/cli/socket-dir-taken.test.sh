#!/bin/bash
# Without XDG_RUNTIME_DIR the socket directory is one that no other account
# can make first: "run" in the state directory (mode 0700), or, where that
# path is too long for a socket, a directory mkdtemp made in /tmp and the
# state directory recorded. One taken by another account (a stand-in owned
# by another uid, open to all) is refused, never used; a recorded one taken
# so is replaced by a new one. The shared SSH connection shows which
# directory is used.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
command -v python3 >/dev/null || skip "python3 is not installed"
unset XDG_RUNTIME_DIR

MASTER_PID="$T/master.pid"
export MASTER_PID
sshpass_stub '
for a; do case $a in ControlPath=*) sock=${a#ControlPath=} ;; esac; done
case " $* " in
  *" ControlMaster=yes "*)
    exec python3 "'"$TESK_SOURCE_DIR"'/tests/cli/fake-ssh-master.py" "$sock" "$MASTER_PID" ;;
esac
[ "$kind" = probe ] && exit 0
case " $* " in
  *" ControlMaster=no "*) echo "over the master $sock" ;;
  *) echo "own login" ;;
esac'
stub ssh '
if [ "$3" = -O ] && [ "$4" = exit ]; then kill "$(cat "$MASTER_PID")"; fi
exit 0'
kill_master() { [ -s "$MASTER_PID" ] && kill "$(cat "$MASTER_PID")" 2>/dev/null; rm -f "$MASTER_PID"; }
on_exit kill_master
# Another account's directory: owned by another uid where the test can
# chown (as root), open to everyone either way.
foreign_dir() {
  mkdir -p "$1"
  chmod 0777 "$1"
  if [ "$(id -u)" = 0 ]; then chown 65534:65534 "$1"; fi
}

P="$T/proj"
mkdir -p "$P" "$CONF"
cd "$P"
export PWD
printf '[vm]\nssh_multiplex = true\n' >"$CONF/tesk.toml"

# The state directory's own.
run_tesk run true
expect_eq "state dir: status ($ERR)" "$RC" 0
expect_eq "state dir: login" "$(tail -n 1 "$T/stdout")" "over the master $STATE/run/$(state_tag)-ssh.sock"
expect_eq "state dir: mode" "$(stat -c %a "$STATE/run")" 700
run_tesk stop

# Taken by another account: refused, and the logins go on without a master.
rm -rf "$STATE/run"
foreign_dir "$STATE/run"
run_tesk run true
expect_eq "taken: status ($ERR)" "$RC" 0
expect_contains "taken: boot" "$OUT" "[WARN] The SSH connection is not shared (vm.ssh_multiplex): no private directory for sockets: $STATE/run "
expect_eq "taken: login" "$(tail -n 1 "$T/stdout")" "own login"
[ -z "$(ls -A "$STATE/run")" ] || fail "something was put in the taken directory: $(ls -A "$STATE/run")"
run_tesk stop

# A state directory too long for a socket path: a directory of mkdtemp's.
export XDG_STATE_HOME="$T/$(printf 's%.0s' {1..70})"
STATE="$XDG_STATE_HOME/tesk"
made=()
on_exit 'rm -rf "${made[@]}"'
boot() {
  run_tesk run true
  expect_eq "$1: status ($ERR)" "$RC" 0
  dir=$(cat "$STATE/socket-dir")
  made+=("$dir")
  [[ "$dir" == /tmp/tesk-$(id -u)-?????? ]] || fail "$1: recorded $dir"
  expect_eq "$1: mode" "$(stat -c '%a %u' "$dir")" "700 $(id -u)"
  # The layout of the next invocation names it.
  run_tesk run true
  expect_eq "$1: login" "$(tail -n 1 "$T/stdout")" "over the master $dir/$(state_tag)-ssh.sock"
  run_tesk stop
}
boot "made in /tmp"
first=$dir
# Taken over by another account since: a new one.
foreign_dir "$first"
boot "recorded one taken"
[ "$dir" != "$first" ] || fail "the taken directory was used again"
[ -z "$(ls -A "$first")" ] || fail "something was put in the taken directory: $(ls -A "$first")"
