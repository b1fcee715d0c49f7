#!/bin/bash
# Who gets into the VM, with two accounts: the test user owns the VM and a
# second account (made here) tries the forwarded port. With vm.login = "key"
# the other account is refused with the guest's default password and with a
# key of its own, cannot read the owner's key, and the guest takes no
# password at all that boot; the owner's run, ssh -c, the shared connection
# and stop (its flush included) work with the key. With "password" (today's
# login) the other account gets in with the default password and reads the
# owner's workspace. One boot each, on one overlay.
#
# Started as root: the other account is created and its attempts are made by
# this process (as that account) whenever the owner's part, which runs as the
# test user, asks for them through files in a directory of the owner's.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib

other="${TESK_GUEST_OTHER_USER:-tesk-e2e-other}"

# --- root: the other account -----------------------------------------------------
if [[ "${1:-}" != --owner ]]; then
  ((EUID == 0)) || tesk_guest_skip "a second account is needed: run the test as root"
  [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]] || tesk_guest_skip "the owner must be the unprivileged test user"
  command -v setpriv >/dev/null 2>&1 || tesk_guest_skip "setpriv (util-linux) is not installed"
  tesk_guest_need_ssh
  owner="${TESK_GUEST_USER:-tesk-e2e}"
  tesk_guest_ensure_user "$owner" || { echo "FAIL: cannot create $owner" >&2; exit 1; }
  tesk_guest_ensure_user "$other" || { echo "FAIL: cannot create $other" >&2; exit 1; }
  sync_dir="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e-login.XXXXXX")"
  other_home="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e-other.XXXXXX")"
  chown "$owner:" "$sync_dir"
  chown "$other:" "$other_home"
  chmod 0700 "$other_home"
  trap 'rm -rf "$sync_dir" "$other_home"' EXIT
  as_other() {
    (cd / && setpriv "--reuid=$other" "--regid=$other" --init-groups -- \
       env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$other_home" "$@")
  }
  as_other ssh-keygen -q -t ed25519 -N "" -f "$other_home/id_ed25519" || { echo "FAIL: the other account's key" >&2; exit 1; }

  # attempt NAME PORT KEYFILE: the other account's three tries, each
  # answered with its status and output.
  attempts() {
    local port=$1 key=$2 base=$3 ssh_opts
    ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
              -o ConnectTimeout=10 -p "$port")
    as_other env SSHPASS="${TESK_GUEST_PASSWORD:-wren}" sshpass -e ssh "${ssh_opts[@]}" \
      -o PreferredAuthentications=password,keyboard-interactive -o PubkeyAuthentication=no \
      root@localhost 'cat /workspace/*/secret.env' >"$base.password" 2>&1
    echo $? >"$base.password.rc"
    as_other ssh "${ssh_opts[@]}" -o BatchMode=yes -o IdentitiesOnly=yes -i "$other_home/id_ed25519" \
      root@localhost 'cat /workspace/*/secret.env' >"$base.ownkey" 2>&1
    echo $? >"$base.ownkey.rc"
    as_other cat "$key" >"$base.readkey" 2>&1
    echo $? >"$base.readkey.rc"
  }

  ( tesk_guest_as_user "$0" --owner "$sync_dir" ) &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  while kill -0 "$child" 2>/dev/null; do
    for ask in "$sync_dir"/ask-*; do
      [[ -f "$ask" ]] || continue
      name="${ask##*/ask-}"
      read -r port key <"$ask"
      rm -f "$ask"
      attempts "$port" "$key" "$sync_dir/answer-$name.tmp"
      for f in "$sync_dir/answer-$name.tmp".*; do chmod a+r "$f"; done
      : >"$sync_dir/answer-$name.done"
    done
    sleep 0.1
  done
  wait "$child"
  exit $?
fi

# --- the owner (the test user) ---------------------------------------------------
sync_dir="$2"
set -- # env.sh reads no arguments
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
((EUID != 0)) || fail "the owner's part runs as root"
state=$(tesk_state_dir)
key="$HOME/.local/share/tesk/login-key/id_rsa"
secret="secret-$RANDOM-$RANDOM"

# ask NAME: the other account's attempts on the VM's port, answered in
# $sync_dir/answer-NAME.tmp.{password,ownkey,readkey}[.rc].
ask() {
  local i
  # Written under a name the other side does not look for, then renamed:
  # it never reads half a request.
  printf '%s %s\n' "$(cat "$state/ssh.port")" "$key" >"$sync_dir/.ask-$1"
  mv "$sync_dir/.ask-$1" "$sync_dir/ask-$1"
  for ((i = 0; i < 600; i++)); do
    [[ -e "$sync_dir/answer-$1.done" ]] && return 0
    sleep 0.1
  done
  fail "the other account's attempts ($1) got no answer"
}
answer() { cat "$sync_dir/answer-$1.tmp.$2"; }
answer_rc() { cat "$sync_dir/answer-$1.tmp.$2.rc"; }

settings() {
  mkdir -p "$HOME/.config/tesk"
  printf '[vm]\nlogin = "%s"\nssh_multiplex = true\n' "$1" >"$HOME/.config/tesk/tesk.toml"
}

# boot_run ARGS...: `tesk run ARGS` that boots the VM, once more if the boot
# hung under TCG.
boot_run() {
  local attempt
  for attempt in 1 2; do
    out=$(tesk run "$@" 2>"$HOME/err")
    rc=$?
    if ((rc != 0 && attempt == 1)) && grep -q 'SSH not available' "$HOME/err"; then
      printf 'NOTE: the guest never answered; booting once more\n' >&2
      sleep 3
      continue
    fi
    return "$rc"
  done
}

# A private project with a secret the other account must not see.
P="$HOME/project"
mkdir -p "$P"
chmod 0700 "$HOME" "$P"
printf '%s\n' "$secret" >"$P/secret.env"
chmod 0600 "$P/secret.env"
cd "$P" || fail "cd"

# --- login = "key" -------------------------------------------------------------------
settings key
boot_run cat secret.env || fail "first run with the key: status $rc: $(cat "$HOME/err")"
[[ "${out##*$'\n'}" == "$secret" ]] || fail "the owner's run printed: $out"
[[ "$(stat -c %a "$key")" == 600 && "$(stat -c %a "${key%/*}")" == 700 ]] \
  || fail "key modes: $(stat -c '%n %a' "$key" "${key%/*}")"
vm="$(tesk_guest_vm_pid)" || fail "no VM"
[[ "$(tr '\0' ' ' <"/proc/$vm/cmdline")" == *"-fw_cfg name=opt/tesk/authorized_keys,file=${key%/*}/authorized_keys"* ]] \
  || fail "QEMU was not given the public key"
[[ "$(cat "$state/vm.login")" == key ]] || fail "no record of the key boot"

out=$(tesk ssh -c 'cat /workspace/*/secret.env; sshd -T | grep -E "^(passwordauthentication|authenticationmethods) "') \
  || fail "the owner's ssh -c: status $?"
[[ "$out" == "$secret"$'\n'"passwordauthentication no"$'\n'"authenticationmethods publickey" ]] \
  || fail "the owner's ssh -c printed: $out"
# The shared connection works with the key: the sessions of run and ssh -c
# come over the one master connection.
sock=$(echo "$XDG_RUNTIME_DIR/tesk/"*-ssh.sock)
[[ -S "$sock" ]] || fail "no shared connection after the key boot"
conn_run=$(tesk run 'echo $SSH_CONNECTION') || fail "run over the master"
conn_ssh=$(tesk ssh -c 'echo $SSH_CONNECTION') || fail "ssh -c over the master"
[[ -n "$conn_run" && "$conn_run" == "$conn_ssh" ]] || fail "not one shared connection: '$conn_run' vs '$conn_ssh'"

# The guest takes the key only: the default password is refused, also to
# the owner.
tesk_guest_ssh true 2>/dev/null && fail "the key boot accepted the default password"

ask key
for try in password ownkey; do
  (($(answer_rc key "$try") != 0)) || fail "the other account got in ($try): $(answer key "$try")"
  ! answer key "$try" | grep -qF "$secret" || fail "the other account read the secret ($try)"
done
(($(answer_rc key readkey) != 0)) || fail "the other account can read the owner's key"
printf 'key login, the other account: password %s (%s), own key %s (%s), reading the key %s\n' \
  "$(answer_rc key password)" "$(answer key password | tr '\n' ' ')" \
  "$(answer_rc key ownkey)" "$(answer key ownkey | tr '\n' ' ')" "$(answer_rc key readkey)"

# Used with the other setting, the VM is refused with the way out.
settings password
tesk run true 2>"$HOME/err" && fail "a key boot was used with login = password"
grep -qF "restart it to use the new setting: 'tesk stop' then 'tesk start'" "$HOME/err" \
  || fail "the refusal said: $(cat "$HOME/err")"

# The stop's flush logs in with the key of the boot (the settings say
# password now): a file written just before the stop is whole afterwards.
tesk ssh -c 'echo kept >/root/kept' 2>/dev/null && fail "ssh -c with the password setting on a key boot"
settings key
tesk ssh -c 'echo kept >/root/kept' || fail "writing before the stop"
settings password
tesk stop >/dev/null || fail "stop of the key boot"
[[ ! -e "$state/vm.login" && ! -e "$sock" ]] || fail "run-state files left after the stop"

# --- login = "password" (today's behaviour) ----------------------------------------
# A run mounts the workspace, as in the key boot before.
boot_run true || fail "first run with the password: status $rc: $(cat "$HOME/err")"
[[ ! -e "$state/vm.login" ]] || fail "a password boot left a key record"
out=$(tesk ssh -c 'cat /root/kept; sshd -T | grep "^passwordauthentication "') || fail "ssh -c with the password"
[[ "$out" == "kept"$'\n'"passwordauthentication yes" ]] \
  || fail "after the key boot: $out (the flush before the stop did not reach the guest, or the key-only state stayed)"
ask password
(($(answer_rc password password) == 0)) && answer password password | grep -qF "$secret" \
  || fail "today's password login: the other account did not get in: $(answer password password)"
printf 'password login, the other account: password %s, read the secret: yes\n' "$(answer_rc password password)"
(($(answer_rc password ownkey) != 0)) || fail "the other account's own key was accepted"
tesk stop >/dev/null || fail "stop"
echo "PASS: login-key"
