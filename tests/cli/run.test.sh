# tesk run with stand-ins: booting a stopped VM, the remote shell line, the
# terminal choice, the PWD rule, the exit status table, and the refusal of a
# directory that the running VM was booted without.
. "$(dirname "$0")/lib.sh"
use_vm_stubs

P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD
H=$(ws_hash "$P")

login_args() { call_args sshpass "$(calls sshpass)"; }
remote_line() {
  printf "mkdir -p '/workspace/%s' && mount -t 9p ws_%s '/workspace/%s' -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd '/workspace/%s' && %s" \
    "$1" "$1" "$1" "$1" "$2"
}
login_head="-e
ssh
-o
StrictHostKeyChecking=accept-new
-o
UserKnownHostsFile=$STATE/known_hosts
-o
LogLevel=VERBOSE
-o
ConnectTimeout=120
-o
ServerAliveInterval=10
-o
ServerAliveCountMax=3
-E
<ssh-log>"

# A stopped VM is booted with the directory among its shares; the user's
# arguments are joined with blanks, unquoted.
run_tesk run echo a 'b c'
[ "$RC" = 0 ] || fail "first run: status $RC, $ERR"
PID=$(cat "$STATE/vm.pid")
expect_eq "first run output" "$OUT" "[INFO] VM is not running, starting it...
[INFO] Creating overlay image backed by base image...
[INFO] Waiting for VM to daemonize...
[INFO] VM started with PID $PID
login output
"
expect_eq "first run stderr" "$ERR" "login diagnostics
"
expect_contains "VM shares the directory" "$(qemu_args)" "local,path=$P,mount_tag=ws_$H,security_model=mapped-xattr,id=ws_$H"
expect_eq "login args" "$(login_args)" "$login_head
-p
2222
root@localhost
$(remote_line "$H" "echo a b c")"
grep -q "\"host_path\": \"$P\"" "$STATE/workspaces.json" || fail "directory not registered"

# With the VM running: a whole shell line as one argument, and the exit
# status table. The tool adds nothing to the login's own output.
for c in "0|0" "3|3" "255|255" "signal|255"; do
  export FAKE_LOGIN_STATUS=${c%|*}
  run_tesk run 'make test && ls | wc -l'
  expect_eq "login $FAKE_LOGIN_STATUS: status" "$RC" "${c#*|}"
  expect_eq "login $FAKE_LOGIN_STATUS: output" "$OUT" "login output
"
  expect_eq "login $FAKE_LOGIN_STATUS: stderr" "$ERR" "login diagnostics
"
done
unset FAKE_LOGIN_STATUS
expect_eq "remote line" "$(login_args | tail -n 1)" "$(remote_line "$H" "make test && ls | wc -l")"
expect_eq "one VM" "$(calls qemu-system-x86_64)" 1

# The command text: exactly one blank between neighbouring arguments, empty
# ones included. Options anywhere after "run" are tesk's own, up to a "--";
# what follows the first "--" is passed on as it is.
joined() {
  local want=$1
  shift
  run_tesk run "$@"
  expect_eq "run $*: status" "$RC" 0
  expect_eq "run $*: command text" "$(login_args | tail -n 1)" "$(remote_line "$H" "$want")"
}
joined " x" '' x
joined "a  b" a '' b
joined "x " x ''
joined "  " '' '' ''
joined "ls -la" -- ls -la
joined "ls -la" ls -- -la
joined "git diff -- f" -- git diff -- f
before=$(login_calls)
run_tesk run ls -la
expect_eq "an option after the command word: status" "$RC" 1
expect_contains "an option after the command word: error" "$ERR" "unknown shorthand flag: 'l' in -la"
expect_eq "an option after the command word: no login" "$(login_calls)" "$before"

# Standard input from a pseudo-terminal asks for one; from a pipe it does not.
: >"$CALLS/login-stdin"
script -qec "$(printf '%q ' "$TESK_BIN" run true)" /dev/null >/dev/null </dev/null || fail "run under script failed"
expect_eq "pty: login args" "$(login_args | sed -n 17,18p)" "-t
-p"
echo | "$TESK_BIN" run true >/dev/null 2>&1 || fail "run from a pipe failed"
expect_eq "pipe: login args" "$(login_args | sed -n 17p)" "-p"
expect_eq "login stdin" "$(cat "$CALLS/login-stdin")" "stdin=tty
stdin=other"

# A login program missing from PATH: status 1 and one line naming it, and no
# login. sshpass alone would start and report a missing ssh in words of its
# own.
mkdir -p "$T/bin-min"
ln -sf "$(command -v cat)" "$T/bin-min/cat"
saved_path=$PATH
for missing in sshpass ssh; do
  rm -f "$T/bin-min/sshpass"
  [ "$missing" = ssh ] && ln -s "$STUBS/sshpass" "$T/bin-min/sshpass"
  logins=$(login_calls)
  PATH="$T/bin-min"
  run_tesk run true
  PATH=$saved_path
  expect_eq "no $missing: status" "$RC" 1
  expect_eq "no $missing: output" "$OUT$ERR" "[ERROR] $missing was not found on the search path (PATH)"$'\n'
  expect_eq "no $missing: no login" "$(login_calls)" "$logins"
done
rm -f "$T/bin-min/sshpass"

# A directory registered after the VM booted: refused before any login, and
# it stays registered.
Q="$T/other"
mkdir -p "$Q"
cd "$Q"
logins=$(calls sshpass)
run_tesk run true
expect_eq "late directory: status" "$RC" 1
expect_eq "late directory: error" "$ERR" "[ERROR] Directory $Q was registered after the VM started; run 'tesk stop' then 'tesk start' to share it (with share = \"virtiofs\" in the vm table of tesk.toml, new directories are shared at once)
"
expect_eq "late directory: output" "$OUT" ""
expect_eq "late directory: logins" "$(calls sshpass)" "$logins"
grep -q "\"host_path\": \"$Q\"" "$STATE/workspaces.json" || fail "late directory: not registered"

# PWD names the directory through a symbolic link: that path is registered,
# a workspace of its own, and the command runs in the share the VM has of
# the directory the link leads to. A PWD that names another directory is
# ignored.
ln -s "$P" "$T/link"
cd "$T/link"
export PWD="$T/link"
run_tesk run true
expect_eq "link: status" "$RC" 0
expect_eq "link: in the linked directory's share" "$(login_args | tail -n 1)" "$(remote_line "$H" true)"
grep -q "\"host_path\": \"$T/link\"" "$STATE/workspaces.json" || fail "link path not registered"
for pwd in "$Q" "relative/path" "/nonexistent-dir"; do
  PWD=$pwd run_tesk run true
  expect_eq "PWD=$pwd: status" "$RC" 0
  expect_eq "PWD=$pwd: remote line" "$(login_args | tail -n 1)" "$(remote_line "$H" true)"
done

# Settings that do not parse: the registry is saved first, then the error.
cd "$T"
export PWD="$T"
mkdir -p "$CONF"
echo 'this is = = not toml' >"$CONF/tesk.toml"
logins=$(calls sshpass)
run_tesk run true
expect_eq "bad settings: status" "$RC" 1
expect_contains "bad settings: error" "$ERR" "[ERROR] failed to parse config file $CONF/tesk.toml: "
grep -q "\"host_path\": \"$T\"" "$STATE/workspaces.json" || fail "bad settings: directory not registered"
expect_eq "bad settings: logins" "$(calls sshpass)" "$logins"
