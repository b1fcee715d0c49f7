#!/bin/bash
# The VM's own SSH host key (vm.login = "key"), with two accounts, each with
# a VM of its own: the owner's VM presents the key tesk made for the owner
# (ssh-keyscan, and the pinned known_hosts line), handed over by file (the
# private key's text is not on QEMU's command line; the guest's copy is
# root's, 0600); the other account's VM presents another one, its own
# tesk's. Then the race, with a stand-in: the other account puts a listener
# on the port tesk chose before QEMU binds it (a QEMU stand-in moves QEMU's
# forward to another port and has the listener started on tesk's), and the
# listener leads to the other account's VM, which would accept the owner's
# login key: the first probe refuses it (the pinned key), tesk says so and
# stops, and the other VM's sshd logged no login with the owner's key (a
# direct login through the listener, without the host key check, shows that
# it would have let the key in, and that its log shows such a login). With
# the password login the guest presents its own key.
#
# Started as root: both accounts' parts run as those accounts, and meet
# through files in a directory both can write.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib

other="${TESK_GUEST_OTHER_USER:-tesk-e2e-other}"

# --- root: start both accounts' parts ------------------------------------------------
if [[ "${1:-}" != --owner && "${1:-}" != --other ]]; then
  ((EUID == 0)) || tesk_guest_skip "a second account is needed: run the test as root"
  [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]] || tesk_guest_skip "the owner must be the unprivileged test user"
  command -v setpriv >/dev/null 2>&1 || tesk_guest_skip "setpriv (util-linux) is not installed"
  command -v ssh-keyscan >/dev/null 2>&1 || tesk_guest_skip "ssh-keyscan is not installed"
  [[ -x /usr/bin/python3 ]] || tesk_guest_skip "python3 is not installed (the stand-in listener)"
  tesk_guest_need_ssh
  owner="${TESK_GUEST_USER:-tesk-e2e}"
  tesk_guest_ensure_user "$owner" || { echo "FAIL: cannot create $owner" >&2; exit 1; }
  tesk_guest_ensure_user "$other" || { echo "FAIL: cannot create $other" >&2; exit 1; }
  sync_dir="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e-hostkey.XXXXXX")"
  chmod 1777 "$sync_dir"
  trap 'rm -rf "$sync_dir"' EXIT
  ( TESK_GUEST_USER="$other" tesk_guest_as_user "$0" --other "$sync_dir" ) &
  other_pid=$!
  ( tesk_guest_as_user "$0" --owner "$sync_dir" ) &
  owner_pid=$!
  trap 'kill -TERM "$owner_pid" "$other_pid" 2>/dev/null' TERM INT HUP
  wait "$owner_pid"
  owner_rc=$?
  # The other part ends once the owner is done (or gone).
  : >"$sync_dir/owner-done"
  wait "$other_pid"
  other_rc=$?
  ((owner_rc == 77 && other_rc == 0)) && exit 77
  ((owner_rc == 0 && other_rc == 0)) || {
    echo "FAIL: owner's part $owner_rc, other account's part $other_rc" >&2
    exit 1
  }
  echo "PASS: host-key"
  exit 0
fi

role="$1"
sync_dir="$2"
set -- # env.sh reads no arguments
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
((EUID != 0)) || fail "the $role's part runs as root"
state=$(tesk_state_dir)
data="$HOME/.local/share/tesk"
host_pub="$data/host-key/ssh_host_ed25519_key.pub"

settings() {
  mkdir -p "$HOME/.config/tesk"
  printf '[vm]\nlogin = "%s"\n' "$1" >"$HOME/.config/tesk/tesk.toml"
}
# publish NAME: stdin becomes $sync_dir/NAME, whole or not at all.
publish() { cat >"$sync_dir/.$1.$$" && chmod a+r "$sync_dir/.$1.$$" && mv "$sync_dir/.$1.$$" "$sync_dir/$1"; }
# await NAME [SECONDS]: waits for $sync_dir/NAME (default 600 s).
await() {
  local i
  for ((i = 0; i < ${2:-600} * 10; i++)); do
    [[ -e "$sync_dir/$1" ]] && return 0
    [[ -e "$sync_dir/failed" ]] && fail "the other part failed: $(cat "$sync_dir/failed")"
    [[ -e "$sync_dir/owner-done" ]] && fail "the owner's part ended"
    sleep 0.1
  done
  fail "waited in vain for $1"
}
# The type and key of the ed25519 host key that the server at PORT presents.
scan() { ssh-keyscan -t ed25519 -p "$1" localhost 2>/dev/null | awk '$2 == "ssh-ed25519" { print $2, $3; exit }'; }
type_and_key() { cut -d' ' -f1,2 "$1"; }

# --- the other account ---------------------------------------------------------------
if [[ "$role" == --other ]]; then
  trap 'kill "${fwd_pid:-}" 2>/dev/null; tesk_guest_cleanup' EXIT
  failed() { printf '%s\n' "$*" >"$sync_dir/failed"; fail "$*"; }
  settings key
  tesk_start_retry >/dev/null 2>&1 || failed "the other account's start"
  port=$(cat "$state/ssh.port")
  type_and_key "$host_pub" | publish other-host.pub
  # Marks this VM, and lets the owner's login key in too: an impostor that
  # would accept tesk's login.
  await owner-login.pub
  tesk ssh -c 'echo other-account-vm >/root/who && cat >>/run/tesk-login/authorized_keys' \
    <"$sync_dir/owner-login.pub" || failed "adding the owner's key to the other VM"
  echo "$port" | publish other-port
  # Serves the listener when the QEMU stand-in asks for it, and the VM's
  # sshd log when the owner asks, until the owner is done.
  n=0
  while [[ ! -e "$sync_dir/owner-done" ]]; do
    if [[ -e "$sync_dir/listener-request" && -z "${fwd_pid:-}" ]]; then
      p=$(cat "$sync_dir/listener-request")
      /usr/bin/python3 "$TESK_SOURCE_DIR/tests/guest/tcp-forward.py" "$p" "$port" "$sync_dir/.listening" &
      fwd_pid=$!
      for ((i = 0; i < 100; i++)); do [[ -e "$sync_dir/.listening" ]] && break; sleep 0.1; done
      echo "$p" | publish listener-ready
    fi
    if [[ -e "$sync_dir/log-request-$n" ]]; then
      tesk ssh -c 'journalctl -b --no-pager -o cat -t sshd' 2>&1 | publish "log-$n"
      n=$((n + 1))
    fi
    sleep 0.1
  done
  tesk stop >/dev/null 2>&1 || fail "the other account's stop"
  exit 0
fi

# --- the owner (the test user) ---------------------------------------------------------
settings key
tesk_start_retry >/dev/null 2>"$HOME/err" || fail "the key boot: $(cat "$HOME/err")"
port=$(cat "$state/ssh.port")
mine=$(type_and_key "$host_pub")
[[ "$mine" == "ssh-ed25519 "* ]] || fail "no host key made: $mine"
[[ "$(stat -c %a "$data/host-key")" == 700 && "$(stat -c %a "$data/host-key/ssh_host_ed25519_key")" == 600 ]] \
  || fail "host key modes: $(stat -c '%n %a' "$data/host-key" "$data/host-key/ssh_host_ed25519_key")"
[[ "$(cat "$state/known_hosts")" == "[localhost]:$port $mine" ]] \
  || fail "known_hosts: $(cat "$state/known_hosts")"
presented=$(scan "$port")
[[ "$presented" == "$mine" ]] || fail "the VM presents '$presented', not the key tesk made: '$mine'"
vm="$(tesk_guest_vm_pid)" || fail "no VM"
cmdline="$(tr '\0' ' ' <"/proc/$vm/cmdline")"
[[ "$cmdline" == *"-fw_cfg name=opt/tesk/ssh_host_key,file=$data/host-key/ssh_host_ed25519_key "* ]] \
  || fail "QEMU was not given the host key file: $cmdline"
secret_line=$(sed -n 2p "$data/host-key/ssh_host_ed25519_key")
[[ -n "$secret_line" && "$cmdline" != *"$secret_line"* ]] || fail "the private host key is on QEMU's command line"
out=$(tesk ssh -c 'stat -c "%a %U" /run/tesk-host-key') \
  || fail "ssh -c after the key boot"
[[ "$out" == "600 root" ]] || fail "the guest's copy of the host key: $out"
printf 'the key boot presents the key tesk made: %s...\n' "${mine:0:40}"

# The other account's VM presents another key: its own tesk's.
publish owner-login.pub <"$data/login-key/authorized_keys"
await other-port
other_port=$(cat "$sync_dir/other-port")
other_presented=$(scan "$other_port")
[[ "$other_presented" == "$(cat "$sync_dir/other-host.pub")" ]] \
  || fail "the other VM presents '$other_presented', not its own tesk's key"
[[ "$other_presented" != "$mine" ]] || fail "both VMs present the same host key"
tesk stop >/dev/null || fail "stop"

# --- the race: another account's listener on the port before QEMU binds it -------------
real_qemu=$(command -v qemu-system-x86_64)
mkdir -p "$HOME/race-bin"
cat >"$HOME/race-bin/qemu-system-x86_64" <<EOF
#!/bin/bash
# Moves QEMU's SSH forward to another free port and has the other account's
# listener take the one tesk chose, as if it had bound it first.
args=()
for a in "\$@"; do
  if [[ "\$a" =~ hostfwd=tcp:127\.0\.0\.1:([0-9]+)-:22 ]]; then
    p=\${BASH_REMATCH[1]}
    q=\$((p + 500))
    while nc -z 127.0.0.1 "\$q" 2>/dev/null; do q=\$((q + 1)); done
    a=\${a/hostfwd=tcp:127.0.0.1:\$p-:22/hostfwd=tcp:127.0.0.1:\$q-:22}
  fi
  args+=("\$a")
done
# tesk starts QEMU under a private file mask; the other account reads this.
echo "\$p" >"$sync_dir/.listener-request.\$\$" && chmod 0644 "$sync_dir/.listener-request.\$\$" &&
  mv "$sync_dir/.listener-request.\$\$" "$sync_dir/listener-request"
for ((i = 0; i < 300; i++)); do [[ -e "$sync_dir/listener-ready" ]] && break; sleep 0.1; done
exec "$real_qemu" "\${args[@]}"
EOF
chmod 755 "$HOME/race-bin/qemu-system-x86_64"
SECONDS=0
PATH="$HOME/race-bin:$PATH" tesk start >"$HOME/out" 2>"$HOME/err"
rc=$?
took=$SECONDS
[[ -e "$sync_dir/listener-ready" ]] || fail "the stand-in listener never came up"
race_port=$(cat "$sync_dir/listener-ready")
((rc == 1)) || fail "the start with another account's listener on its port: status $rc: $(cat "$HOME/out" "$HOME/err")"
grep -qF "VM started but SSH not available: the SSH server on port $race_port did not present this VM's host key (ssh: Host key verification failed); tesk did not log in." "$HOME/err" \
  || fail "the refusal said: $(cat "$HOME/err")"
[[ ! -e "$state/vm.pid" && ! -e "$state/ssh.port" ]] || fail "run-state files left after the refusal"
for ((i = 0; i < 50; i++)); do
  [[ -z "$(tesk_guest_qemu_pids_with "file=$TESK_TEST_HOME/")" ]] && break
  sleep 0.1
done
[[ -z "$(tesk_guest_qemu_pids_with "file=$TESK_TEST_HOME/")" ]] || fail "the VM outlived the refusal"
printf 'another account on port %s: refused after %s s: %s\n' "$race_port" "$took" "$(cat "$HOME/err")"

# The other VM's sshd saw no login with the owner's key; a direct login
# through the listener without the host key check gets in with that key
# (the impostor would have let tesk in) and shows up in that log.
fingerprint=$(ssh-keygen -l -f "$data/login-key/authorized_keys" | awk '{ print $2 }')
[[ "$fingerprint" == SHA256:* ]] || fail "no fingerprint of the login key: $fingerprint"
: >"$sync_dir/log-request-0"
await log-0 120
grep -q "Accepted publickey" "$sync_dir/log-0" || fail "the other VM's sshd log shows no login at all: $(tail -n 5 "$sync_dir/log-0")"
! grep -qF "$fingerprint" "$sync_dir/log-0" || fail "the owner's key logged in to the other VM: $(grep -F "$fingerprint" "$sync_dir/log-0")"
who=$(ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes \
  -o IdentitiesOnly=yes -o IdentityFile="$data/login-key/id_rsa" -p "$race_port" root@localhost 'cat /root/who') \
  || fail "a direct login through the listener with the owner's key failed"
[[ "$who" == other-account-vm ]] || fail "the listener led to '$who'"
: >"$sync_dir/log-request-1"
await log-1 120
grep -qF "$fingerprint" "$sync_dir/log-1" || fail "the direct login is not in the other VM's sshd log"

# --- the password login: the guest's own key ---------------------------------------------
settings password
tesk_start_retry >/dev/null 2>"$HOME/err" || fail "the password boot: $(cat "$HOME/err")"
port=$(cat "$state/ssh.port")
own=$(scan "$port")
[[ "$own" == "ssh-ed25519 "* && "$own" != "$mine" && "$own" != "$other_presented" ]] \
  || fail "the password boot presents '$own' (tesk's key: '$mine')"
vm="$(tesk_guest_vm_pid)" || fail "no VM"
[[ "$(tr '\0' ' ' <"/proc/$vm/cmdline")" != *ssh_host_key* ]] || fail "a password boot got the host key"
tesk stop >/dev/null || fail "stop"
echo "PASS: host-key (owner)"
