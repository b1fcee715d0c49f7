# vm.login with stand-ins: with "key" the first command that needs it makes
# the key pair and the VM's host key pair (directories 0700, private keys
# 0600, never printed), QEMU gets the public login key and the private host
# key as the firmware config entries opt/tesk/authorized_keys and
# opt/tesk/ssh_host_key (files, not text on its command line), the host key
# is pinned in known_hosts before QEMU is launched, every login (the probe,
# run, ssh -c, the flush before a stop) is ssh with the key, strict host key
# checking and no sshpass, and no password is in any argument or
# environment. The boot
# records its login; a VM booted with one setting and used with the other is
# refused, and stopped with the login it was booted with.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
# The key login's ssh: the probe and the flush succeed; a session prints
# like the sshpass stand-in. Each call's whole environment is kept too.
kind_stub ssh '
env >>"$TESK_TEST_CALLS/ssh-env"
case $kind in probe) exit "${FAKE_KEY_PROBE_STATUS:-0}" ;; flush) exit 0 ;; esac
echo "login output"'

secret=pw-not-to-be-seen-7
export SSHPASS=inherited-secret-8
key="$DATA/login-key/id_rsa"
pub="$DATA/login-key/authorized_keys"
host_key="$DATA/host-key/ssh_host_ed25519_key"
settings() {
  mkdir -p "$CONF"
  printf '[vm]\nssh_password = "%s"\nlogin = "%s"\nstop_timeout = 0.3\n' "$secret" "$1" >"$CONF/tesk.toml"
}
key_head="-o
StrictHostKeyChecking=yes
-o
UserKnownHostsFile=$STATE/known_hosts
-o
IdentityFile=$key
-o
IdentitiesOnly=yes
-o
BatchMode=yes
-o
PreferredAuthentications=publickey"
# What a user's session adds after them (no terminal: ssh's own messages go
# to a log file).
session_opts="-o
LogLevel=VERBOSE
-o
ConnectTimeout=120
-o
ServerAliveInterval=10
-o
ServerAliveCountMax=3
-E
<ssh-log>"

# --- the key login ------------------------------------------------------------
settings key
mkdir -p "$HOME/p"
cd "$HOME/p"
run_tesk run echo hi
[ "$RC" = 0 ] || fail "run with the key: status $RC: $ERR"
expect_eq "output" "$OUT" "[INFO] VM is not running, starting it...
[INFO] Creating overlay image backed by base image...
[INFO] Creating the SSH key pair for the VM login in $DATA/login-key
[INFO] Creating the SSH host key pair of the VM in $DATA/host-key
[INFO] Waiting for VM to daemonize...
[INFO] VM started with PID $(cat "$STATE/vm.pid")
login output
"
expect_eq "key directory mode" "$(stat -c %a "$DATA/login-key")" 700
expect_eq "private key mode" "$(stat -c %a "$key")" 600
expect_contains "public key" "$(cat "$pub")" "ssh-rsa "
expect_eq "host key directory mode" "$(stat -c %a "$DATA/host-key")" 700
expect_eq "private host key mode" "$(stat -c %a "$host_key")" 600
expect_eq "QEMU's last four arguments" "$(qemu_args | tail -n 4)" "-fw_cfg
name=opt/tesk/ssh_host_key,file=$host_key
-fw_cfg
name=opt/tesk/authorized_keys,file=$pub"
# The host key is pinned before QEMU is launched, for the port of the boot.
expect_eq "known_hosts at the launch" "$(head -n 1 "$CALLS/qemu-launch")" known_hosts=present
expect_eq "pinned host key" "$(cat "$STATE/known_hosts")" "[localhost]:2222 $(cut -d' ' -f1,2 "$host_key.pub")"
expect_contains "host key type" "$(cat "$host_key.pub")" "ssh-ed25519 "
expect_eq "boot record" "$(cat "$STATE/vm.login")" key
expect_eq "no sshpass" "$(calls sshpass)" 0
expect_eq "probe" "$(call_args ssh 1)" "$key_head
-o
ConnectTimeout=1
-p
2222
root@localhost
exit 0"
h=$(ws_hash "$HOME/p")
expect_eq "run's login" "$(call_args ssh 2)" "$key_head
$session_opts
-p
2222
root@localhost
mkdir -p '/workspace/$h' && mount -t 9p ws_$h '/workspace/$h' -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd '/workspace/$h' && echo hi"

run_tesk ssh -c 'uname -a'
[ "$RC" = 0 ] || fail "ssh -c with the key: status $RC: $ERR"
expect_eq "ssh -c output" "$OUT" "login output
"
expect_eq "ssh -c login" "$(call_args ssh 3)" "$key_head
$session_opts
-p
2222
root@localhost
uname -a"
expect_eq "the key is made once" "$(grep -c 'Creating the SSH key' "$T/stdout" || true)" 0

# A VM booted with the key and used with the password setting: refused,
# before anything reaches the VM.
settings password
n_ssh=$(calls ssh)
for cmd in "run true" "ssh -c true" "ssh"; do
  run_tesk $cmd
  expect_eq "$cmd on a key boot: status" "$RC" 1
  expect_eq "$cmd on a key boot: error" "$ERR" "[ERROR] the VM was booted with login = \"key\" but the settings now say login = \"password\"; restart it to use the new setting: 'tesk stop' then 'tesk start'
"
done
expect_eq "no login tried" "$(calls ssh)$(calls sshpass)" "${n_ssh}0"

# The stop flushes with the key the VM was booted with, whatever the
# settings say now, and removes the record.
run_tesk stop
[ "$RC" = 0 ] || fail "stop: status $RC: $ERR"
expect_eq "flush" "$(call_args ssh "$(calls ssh)")" "$key_head
-o
ConnectTimeout=1
-p
2222
root@localhost
sync"
[ ! -e "$STATE/vm.login" ] || fail "the boot record outlived the stop"

# No password and no key text anywhere: arguments, the recorded SSHPASS
# values and the whole environments of the key logins; nor in any output.
! grep -rqF -e "$secret" -e "inherited-secret-8" "$CALLS/ssh" "$CALLS/ssh-env" \
  || fail "a password reached ssh: $(grep -rF -e "$secret" -e inherited-secret-8 "$CALLS/ssh" "$CALLS/ssh-env")"
expect_eq "SSHPASS seen by ssh" "$(grep '^SSHPASS=' "$CALLS/ssh" | sort -u)" "SSHPASS=<unset>"
! grep -qF "PRIVATE KEY" "$T/stdout" "$T/stderr" || fail "the private key was printed"
# Nor the private host key's text in any program's arguments (QEMU's
# command line is readable by every account).
host_key_line=$(sed -n 2p "$host_key")
[ -n "$host_key_line" ] || fail "no private host key text to look for"
! grep -rqF -e "$host_key_line" "$CALLS" || fail "the private host key reached a command line"

# --- the password login ---------------------------------------------------------
# A password boot: no firmware config entry, no record, sshpass as always.
run_tesk start
[ "$RC" = 0 ] || fail "password start: status $RC: $ERR"
last=$(calls qemu-system-x86_64)
! qemu_args "$last" | grep -q fw_cfg || fail "a password boot got the key: $(qemu_args "$last" | tail -n 2)"
[ ! -e "$STATE/vm.login" ] || fail "a password boot left a record"
expect_eq "password probe" "$(call_args sshpass 1 | head -n 4)" "-e
ssh
-o
StrictHostKeyChecking=accept-new"
expect_eq "known_hosts at the password launch" "$(grep known_hosts= "$CALLS/qemu-launch" | tail -n 1)" known_hosts=absent
settings key
run_tesk ssh -c true
expect_eq "key setting on a password boot: status" "$RC" 1
expect_eq "key setting on a password boot: error" "$ERR" "[ERROR] the VM was booted with login = \"password\" but the settings now say login = \"key\"; restart it to use the new setting: 'tesk stop' then 'tesk start'
"
expect_eq "no key login on a password boot" "$(calls sshpass)" 1
n_ssh=$(calls ssh)
run_tesk stop
[ "$RC" = 0 ] || fail "stop of the password boot: status $RC: $ERR"
expect_eq "password flush" "$(call_args sshpass 2 | tail -n 1)" sync
expect_eq "no key flush" "$(calls ssh)" "$n_ssh"

# The key setting again: the same key, booted and used.
before=$(cat "$key")
run_tesk ssh -c true
[ "$RC" = 0 ] || fail "ssh with the key after a password boot: status $RC: $ERR"
expect_eq "same key" "$(cat "$key")" "$before"

# A guest that never accepts the key (an image without the boot unit): the
# start fails after the readiness wait, with a warning that says why, and
# no record is left.
run_tesk stop
export FAKE_KEY_PROBE_STATUS=255
printf '[vm]\nlogin = "key"\nboot_timeout = 0.3\n' >"$CONF/tesk.toml"
run_tesk start
expect_eq "key refused: status" "$RC" 1
expect_contains "key refused: warning" "$OUT" '[WARN] The guest never accepted the login key (login = "key"); its image must take the key from the firmware config entry opt/tesk/authorized_keys'
expect_contains "key refused: error" "$ERR" "[ERROR] VM started but SSH not available: SSH did not become available within 300ms"
[ ! -e "$STATE/vm.login" ] || fail "a failed key boot left its record"
