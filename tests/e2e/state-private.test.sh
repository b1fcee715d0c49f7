#!/bin/bash
# Another account cannot read the owner's state, the test user's or root's:
# with the owner's home and its .local tree open to all (0755, as Debian
# makes homes), a VM booted with the allow list leaves the state and data
# directories 0700 and every file in them 0600 or tighter (the overlay from
# qemu-img, the serial log and PID file from QEMU, the known-hosts file from
# ssh, tesk's own files), and a second account fails to read the overlay,
# the state files or the data directory.
#
# Started as root: the second account is created here and makes its
# attempts when the owner's part, which runs as the test user and then as
# root, asks through a file in a directory of the owner's.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib

other="${TESK_GUEST_OTHER_USER:-tesk-e2e-other}"

# --- root: the other account -----------------------------------------------------
if [[ "${1:-}" != --owner ]]; then
  ((EUID == 0)) || tesk_guest_skip "a second account is needed: run the test as root"
  [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]] || tesk_guest_skip "the owner must be the unprivileged test user"
  command -v setpriv >/dev/null 2>&1 || tesk_guest_skip "setpriv (util-linux) is not installed"
  owner="${TESK_GUEST_USER:-tesk-e2e}"
  tesk_guest_ensure_user "$owner" || { echo "FAIL: cannot create $owner" >&2; exit 1; }
  tesk_guest_ensure_user "$other" || { echo "FAIL: cannot create $other" >&2; exit 1; }
  # serve_other CHILD SYNC_DIR: makes the other account's attempts whenever
  # the owner's part (CHILD) asks, until it ends; returns its status.
  serve_other() {
    local child=$1 dir=$2 how path
    while kill -0 "$child" 2>/dev/null; do
      if [[ -f "$dir/ask" ]]; then
        # One line per path: "read" (its bytes) or "list" (a directory).
        while read -r how path; do
          if [[ "$how" == list ]]; then
            (cd / && setpriv "--reuid=$other" "--regid=$other" --init-groups -- ls -A "$path") >/dev/null 2>&1
          else
            (cd / && setpriv "--reuid=$other" "--regid=$other" --init-groups -- head -c 16 "$path") >/dev/null 2>&1
          fi
          echo "$? $how $path"
        done <"$dir/ask" >"$dir/answer.tmp"
        rm -f "$dir/ask"
        chmod a+r "$dir/answer.tmp"
        mv "$dir/answer.tmp" "$dir/answer"
      fi
      sleep 0.1
    done
    wait "$child"
  }
  user_sync="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e-private.XXXXXX")"
  root_sync="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e-private.XXXXXX")"
  chown "$owner:" "$user_sync"
  trap 'rm -rf "$user_sync" "$root_sync"' EXIT
  # The test user's VM, then root's.
  ( tesk_guest_as_user "$0" --owner "$user_sync" ) &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  serve_other "$child" "$user_sync" || exit $?
  ( TESK_GUEST_KEEP_ROOT=1 bash "$0" --owner "$root_sync" ) &
  child=$!
  serve_other "$child" "$root_sync"
  exit $?
fi

# --- the owner (the test user, then root) ----------------------------------------
sync_dir="$2"
set -- # env.sh reads no arguments
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
((EUID != 0)) || [[ "${TESK_GUEST_KEEP_ROOT:-}" == 1 ]] || fail "the owner's part runs as root"
state=$(tesk_state_dir)
data="$HOME/.local/share/tesk"
# A home others may enter, as homes usually are.
mkdir -p "$HOME/.local/state" "$HOME/.config/tesk" "$HOME/project"
chmod 0755 "$HOME" "$HOME/.local" "$HOME/.local/share" "$HOME/.local/state"
printf '[vm]\nnetwork = "allowlist"\nallow = ["example.com"]\n' >"$HOME/.config/tesk/tesk.toml"
cd "$HOME/project" || fail "cd"
rc=0
tesk_retry_boot "$HOME/err" tesk run true >/dev/null || rc=$?
((rc == 0)) || fail "boot: status $rc: $(cat "$HOME/err")"
tesk run -- curl -sS --max-time 30 http://example.com/ >/dev/null 2>&1  # one egress.log line

[[ "$(stat -c %a "$state")" == 700 ]] || fail "state directory mode $(stat -c %a "$state")"
[[ "$(stat -c %a "$data")" == 700 ]] || fail "data directory mode $(stat -c %a "$data")"
for f in tesk-dev.qcow2 serial.log vm.pid known_hosts workspaces.json egress.conf egress.log ssh.port; do
  [[ -f "$state/$f" ]] || fail "no $f in the state directory: $(ls -la "$state")"
done
open=$(find "$state" "$data" -type f -perm /077 -printf '%m %p\n')
[[ -z "$open" ]] || fail "files others may open: $open"

# What the other account tries.
{
  echo "list $state"
  echo "list $data"
  for f in "$state"/* "$data"/*; do [[ -f "$f" ]] && echo "read $f"; done
} >"$sync_dir/ask.tmp"
mv "$sync_dir/ask.tmp" "$sync_dir/ask"
for ((i = 0; i < 300; i++)); do [[ -f "$sync_dir/answer" ]] && break; sleep 0.1; done
[[ -f "$sync_dir/answer" ]] || fail "the other account did not answer"
while read -r status how path; do
  ((status != 0)) || fail "the other account could $how $path"
done <"$sync_dir/answer"
(($(grep -c . "$sync_dir/answer") >= 10)) || fail "too few attempts: $(cat "$sync_dir/answer")"
grep -q "read $state/tesk-dev.qcow2$" "$sync_dir/answer" || fail "the overlay was not tried: $(cat "$sync_dir/answer")"
echo "PASS state-private (owner uid $EUID)"
