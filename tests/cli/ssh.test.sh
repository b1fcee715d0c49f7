# tesk ssh with stand-ins: booting a stopped VM, the login with and without
# a command, never a terminal, the exit status table, and settings and
# registry failures.
. "$(dirname "$0")/lib.sh"
use_vm_stubs

login_args() { call_args sshpass "$(calls sshpass)"; }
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
<ssh-log>
-p
2222
root@localhost"

# Settings that do not parse stop ssh before anything else.
mkdir -p "$CONF"
echo '[vm' >"$CONF/tesk.toml"
run_tesk ssh -c true
expect_eq "bad settings: status" "$RC" 1
expect_contains "bad settings: error" "$ERR" "[ERROR] failed to parse config file $CONF/tesk.toml: "
expect_eq "bad settings: programs run" "$(calls qemu-system-x86_64)$(calls sshpass)" 00
printf '[vm]\nssh_password = "pw 2"\n' >"$CONF/tesk.toml"

# A registry that does not parse matters only when the VM must be started.
mkdir -p "$STATE"
echo '{' >"$STATE/workspaces.json"
run_tesk ssh
expect_eq "bad registry: status" "$RC" 1
expect_eq "bad registry: output" "$OUT" "[INFO] VM is not running, starting it...
"
expect_contains "bad registry: error" "$ERR" "[ERROR] failed to parse workspaces JSON: "
echo '[]' >"$STATE/workspaces.json"

# A stopped VM is booted, then the command runs without a terminal.
export SSHPASS=inherited
run_tesk ssh -c 'uname -a; echo "$HOME"'
[ "$RC" = 0 ] || fail "first ssh: status $RC, $ERR"
expect_eq "first ssh output" "$OUT" "[INFO] VM is not running, starting it...
[INFO] Creating overlay image backed by base image...
[INFO] Waiting for VM to daemonize...
[INFO] VM started with PID $(cat "$STATE/vm.pid")
login output
"
expect_eq "ssh -c args" "$(login_args)" "$login_head
uname -a; echo \"\$HOME\""
expect_eq "login password" "$(grep '^SSHPASS=' "$CALLS/sshpass" | sort -u)" "SSHPASS=pw 2"

# The running VM is used as it is, even with the registry broken.
echo '{' >"$STATE/workspaces.json"
for args in "" "-c ''"; do
  eval "run_tesk ssh $args"
  expect_eq "ssh $args: status" "$RC" 0
  expect_eq "ssh $args: output" "$OUT" "login output
"
  expect_eq "ssh $args: args" "$(login_args)" "$login_head"
done
expect_eq "one VM" "$(calls qemu-system-x86_64)" 1

# Never a terminal, not even from one.
script -qec "$(printf '%q ' "$TESK_BIN" ssh -c true)" /dev/null >/dev/null </dev/null || fail "ssh under script failed"
expect_eq "pty: args" "$(login_args)" "$login_head
true"

for c in "3|3" "255|255" "signal|255"; do
  export FAKE_LOGIN_STATUS=${c%|*}
  run_tesk ssh -c 'exit 3'
  expect_eq "login $FAKE_LOGIN_STATUS: status" "$RC" "${c#*|}"
  expect_eq "login $FAKE_LOGIN_STATUS: output" "$OUT" "login output
"
  expect_eq "login $FAKE_LOGIN_STATUS: stderr" "$ERR" "login diagnostics
"
done
unset FAKE_LOGIN_STATUS

mkdir -p "$T/bin-min"
ln -sf "$(command -v cat)" "$T/bin-min/cat"
saved_path=$PATH
PATH="$T/bin-min"
run_tesk ssh -c true
PATH=$saved_path
expect_eq "no sshpass: status" "$RC" 1
expect_eq "no sshpass: output" "$OUT$ERR" "[ERROR] sshpass was not found on the search path (PATH)"$'\n'
