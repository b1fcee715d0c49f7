# vm.ssh_multiplex with stand-ins: the master started after the boot, logins
# through it, a master that is gone or cannot be had, the master's streams,
# and its end at stop. The stand-in master is a process that listens on the
# control socket until `ssh -O exit` ends it.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed" >&2; exit 77; }

MASTER_PID="$T/master.pid"
export MASTER_PID
sshpass_stub '
for a; do case $a in ControlPath=*) sock=${a#ControlPath=} ;; esac; done
case " $* " in
  *" ControlMaster=yes "*)
    [ "${FAKE_MASTER:-ok}" = fail ] && exit 255
    exec python3 "'"$TESK_SOURCE_DIR"'/tests/cli/fake-ssh-master.py" "$sock" "$MASTER_PID" ;;
esac
[ "$kind" = probe ] && exit 0
# FAKE_MUX_REFUSED: the master refuses the session; ssh says so (to its -E
# file when given, as real ssh does) and logs in on its own.
log=/dev/stderr prev=""
for a; do [ "$prev" = -E ] && log=$a; prev=$a; done
case " $* " in
  *" ControlMaster=no "*)
    if [ -n "${FAKE_MUX_REFUSED-}" ]; then
      echo "mux_client_request_session: session request failed: Session open refused by peer" >>"$log"
      echo "own login"
    else
      echo "over the master"
    fi ;;
  *) echo "own login" ;;
esac
exit "${FAKE_LOGIN_STATUS:-0}"'
stub ssh '
if [ "$3" = -O ] && [ "$4" = exit ]; then kill "$(cat "$MASTER_PID")"; fi
exit 0'
master_alive() { [ -s "$MASTER_PID" ] && kill -0 "$(cat "$MASTER_PID")" 2>/dev/null; }
kill_master() { master_alive && kill "$(cat "$MASTER_PID")"; rm -f "$MASTER_PID"; sleep 0.1; }
on_exit kill_master
# The sshpass calls that started a master.
master_calls() { if [ -f "$CALLS/sshpass" ]; then grep -c '^ControlMaster=yes$' "$CALLS/sshpass"; else echo 0; fi; }

P="$T/proj"
mkdir -p "$P" "$CONF"
cd "$P"
export PWD
SOCK="$XDG_RUNTIME_DIR/tesk/$(state_tag)-ssh.sock"
known="UserKnownHostsFile=$STATE/known_hosts"

# Off (no key): no master, the usual login.
run_tesk run true
expect_eq "off: status" "$RC" 0
expect_eq "off: login" "$(tail -n 1 "$T/stdout")" "own login"
expect_eq "off: masters" "$(master_calls)" 0
[ ! -e "$SOCK" ] || fail "a socket without the setting"
FAKE_VM=$(cat "$STATE/vm.pid")
kill "$FAKE_VM"
rm -f "$STATE/vm.pid" "$STATE/ssh.port"
: >"$CALLS/sshpass"

# On: a stale file at the socket's place is not trusted; the boot starts
# one master, with the password in SSHPASS only, and the login uses it.
printf '[vm]\nssh_multiplex = true\n' >"$CONF/tesk.toml"
mkdir -m 700 -p "${SOCK%/*}"
printf 'stale' >"$SOCK"
run_tesk run echo hi
expect_eq "boot: status" "$RC" 0
expect_eq "boot: login" "$(tail -n 1 "$T/stdout")" "over the master"
expect_eq "boot: masters" "$(master_calls)" 1
master_alive || fail "no master after the boot"
[ -S "$SOCK" ] || fail "no socket after the boot"
expect_eq "master args" "$(call_args sshpass 2)" "-e
ssh
-o
StrictHostKeyChecking=accept-new
-o
$known
-o
LogLevel=ERROR
-o
ConnectTimeout=5
-o
ServerAliveInterval=10
-o
ServerAliveCountMax=3
-o
ControlMaster=yes
-o
ControlPath=$SOCK
-N
-p
2222
root@localhost"
grep -qx 'SSHPASS=wren' <(awk '/^--- call$/{c++} c==2' "$CALLS/sshpass") || fail "master without SSHPASS"
H=$(ws_hash "$P")
expect_eq "login args" "$(call_args sshpass 3)" "-e
ssh
-o
StrictHostKeyChecking=accept-new
-o
$known
-o
LogLevel=VERBOSE
-o
ControlMaster=no
-o
ControlPath=$SOCK
-o
ConnectTimeout=120
-o
ServerAliveInterval=10
-o
ServerAliveCountMax=3
-E
<ssh-log>
-p
2222
root@localhost
mkdir -p '/workspace/$H' && mount -t 9p ws_$H '/workspace/$H' -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd '/workspace/$H' && echo hi"

# Exit statuses come back over the master as over a login; ssh -c too.
for s in 0 3 255; do
  FAKE_LOGIN_STATUS=$s run_tesk run false
  expect_eq "status $s" "$RC" "$s"
  FAKE_LOGIN_STATUS=$s run_tesk ssh -c 'exit 9'
  expect_eq "ssh -c status $s" "$RC" "$s"
  expect_eq "ssh -c over the master" "$OUT" "over the master
"
done
expect_eq "still one master" "$(master_calls)" 1

# A session the master cannot open: ssh logs in on its own, and the user
# sees the command's output only, none of ssh's talk about the master.
FAKE_MUX_REFUSED=1 run_tesk run echo hi
expect_eq "refused session: status" "$RC" 0
expect_eq "refused session: output" "$OUT" "own login
"
expect_eq "refused session: errors" "$ERR" ""

# The master holds none of tesk's streams: a command substitution ends.
kill_master
out=$(timeout 10 "$TESK_BIN" run true 2>&1) || fail "run in \$(...) failed or hung: $out"
expect_eq "re-created master" "$(master_calls)" 2
expect_eq "substitution" "$out" "over the master"
for fd in 0 1 2; do
  expect_eq "master fd $fd" "$(readlink "/proc/$(cat "$MASTER_PID")/fd/$fd")" /dev/null
done

# A master that cannot be had: the usual login, and the command succeeds.
kill_master
FAKE_MASTER=fail run_tesk run true
expect_eq "no master: status" "$RC" 0
expect_eq "no master: login" "$OUT" "own login
"
[ ! -e "$SOCK" ] || fail "socket left by a master that failed"

# Stop ends the master and removes its socket with the other files.
run_tesk run true
master_alive || fail "no master before stop"
pid=$(cat "$MASTER_PID")
run_tesk stop
expect_eq "stop: status" "$RC" 0
expect_eq "stop: -O exit" "$(call_args ssh "$(calls ssh)")" "-o
ControlPath=$SOCK
-O
exit
root@localhost"
for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "master outlived stop"
[ ! -e "$SOCK" ] || fail "socket left after stop"

# A state directory too long for a socket beside it (ssh appends 17
# characters to the socket's name while it makes it): the master's socket is
# in the short runtime directory, and the runs go over it.
export XDG_STATE_HOME="$T/$(printf 'long-state-%.0s' {1..8})"
STATE="$XDG_STATE_HOME/tesk"
((${#STATE} > 90)) || fail "the state directory is not long: $STATE"
SOCK="$XDG_RUNTIME_DIR/tesk/$(state_tag)-ssh.sock"
: >"$CALLS/sshpass"
run_tesk run echo long
expect_eq "long state dir: status ($ERR)" "$RC" 0
expect_eq "long state dir: login" "$(tail -n 1 "$T/stdout")" "over the master"
expect_eq "long state dir: masters" "$(master_calls)" 1
[ -S "$SOCK" ] || fail "long state dir: no socket at $SOCK"
run_tesk stop
expect_eq "long state dir: stop" "$RC" 0
[ ! -e "$SOCK" ] || fail "long state dir: socket left after stop"

# No private directory for the socket (its place has the wrong mode): the
# boot says so once; every run logs in on its own, without a word.
chmod 755 "$XDG_RUNTIME_DIR/tesk"
: >"$CALLS/sshpass"
run_tesk run true
expect_eq "no socket dir: status ($ERR)" "$RC" 0
expect_contains "no socket dir: boot" "$OUT" "[WARN] The SSH connection is not shared (vm.ssh_multiplex): no private directory for sockets: $XDG_RUNTIME_DIR/tesk has mode 0755, not 0700
"
expect_eq "no socket dir: login" "$(tail -n 1 "$T/stdout")" "own login"
run_tesk run true
expect_eq "no socket dir, running VM: output" "$OUT" "own login
"
expect_eq "no socket dir: masters" "$(master_calls)" 0
run_tesk stop
expect_eq "no socket dir: stop" "$RC" 0
