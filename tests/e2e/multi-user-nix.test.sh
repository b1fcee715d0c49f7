#!/bin/bash
# A normal user with a multi-user nix: tesk rebuild builds the test flake
# through a nix daemon (one of its own, on a socket of its own, stopped at the
# end), then the same user boots the rebuilt image with tesk start and runs a
# command in it; QEMU runs as that user and the files the guest writes are
# the user's on the host. Needs root: it creates the test user and may start
# the daemon.
#
# The daemon is the test's own whatever the machine runs: a system daemon has
# its own settings (sandbox, build users, who may connect: nix-setup-systemd's
# socket directory is open to the nix-users group only), and the test flake's
# builders need the host's /bin/sh, which a sandbox does not have. Both
# daemons serve the same store, which takes its own locks.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
[[ "$(id -u)" -eq 0 ]] || tesk_guest_skip "needs root: it creates a user and may start a nix daemon"
for p in nix nix-daemon setpriv useradd; do
  command -v "$p" >/dev/null || tesk_guest_skip "$p is not installed"
done

user=tesk-nix-test
tesk_guest_ensure_user "$user" || { echo "FAIL: cannot create $user" >&2; exit 1; }

# KVM only when the test user could open it too.
if [[ -z "${TESK_GUEST_ACCEL:-}" ]] && tesk_guest_kvm_usable &&
  setpriv --reuid "$user" --regid "$user" --init-groups bash -c 'exec 3<>/dev/kvm' 2>/dev/null; then
  TESK_GUEST_ACCEL=kvm
fi
TESK_GUEST_ACCEL=${TESK_GUEST_ACCEL:-tcg}
tesk_guest_choose_qemu
tesk_guest_need_ssh
image=$(tesk_guest_image) || exit $?

# Everything the user needs lives in a directory it can reach: the source
# tree and the build may sit under a home that it cannot read. tesk is
# linked statically, so a copy of the binary runs anywhere.
work=$(mktemp -d "${TMPDIR:-/tmp}/tesk-nix-user.XXXXXX")
chmod 755 "$work"
uhome="$work/home"
mkdir -p "$work/bin" "$work/tests/guest" "$uhome"
cp "$TESK_BIN" "$work/bin/tesk"
# env.sh with the shared helpers it sources, in the same layout.
cp "$TESK_GUEST_DIR/env.sh" "$work/tests/guest/"
cp "$TESK_GUEST_DIR/../common.sh" "$work/tests/"
"$TESK_SOURCE_DIR/tests/fixtures/flake/variant.sh" "$uhome/.config/tesk/flake" "imageFile=$image" "stamp=multi-user-$(image_identity "$image")"
chown -R "$user:$user" "$uhome"
chmod 700 "$uhome"

daemon_pgid=""
socket="$work/daemon/socket"
stop_daemon() {
  [[ -n "$daemon_pgid" ]] || return 0
  kill -TERM -- "-$daemon_pgid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$daemon_pgid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$daemon_pgid" 2>/dev/null
  wait "$daemon_pgid" 2>/dev/null
  rm -f "$socket"
  daemon_pgid=""
}
# The VM cleanup looks for the PID file under HOME and for QEMUs whose
# overlay is under TESK_TEST_HOME, then removes that directory.
export HOME="$uhome" TESK_TEST_HOME="$work"
cleanup() {
  tesk_guest_cleanup
  stop_daemon
}
trap cleanup EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  [[ -f "$work/daemon.log" ]] && tail -n 20 "$work/daemon.log" >&2
  tail -n 20 "$uhome/.local/state/tesk/serial.log" >&2 2>/dev/null
  exit 1
}

# Runs a command line as the test user, with its own HOME and nothing of
# root's environment but the test settings.
as_user() {
  local path="$work/bin:/usr/local/bin:/usr/bin:/bin"
  setpriv --reuid "$user" --regid "$user" --init-groups \
    env -i HOME="$uhome" PATH="$path" TESK_BIN="$work/bin/tesk" TESK_GUEST_ACCEL="$TESK_GUEST_ACCEL" TESK_ACCEL="$TESK_GUEST_ACCEL" \
    TESK_MEMORY=1G TESK_CPUS=2 \
    NIX_CONFIG=$'experimental-features = nix-command flakes\nflake-registry =\n' \
    NIX_REMOTE=daemon NIX_DAEMON_SOCKET_PATH="$socket" \
    bash -c "cd \"\$HOME\" && . '$work/tests/guest/env.sh' --lib && $1"
}

# Without a daemon the user cannot build at all: its nix has no store it
# may write.
if out=$(as_user 'tesk rebuild' 2>&1); then fail "rebuild without a nix daemon succeeded: $out"; fi
# No build users and no sandbox: the test flake's builders use the host's
# /bin/sh, which the sandbox does not have.
export NIX_DAEMON_SOCKET_PATH="$socket"
setsid nix-daemon --option build-users-group "" --option sandbox false >"$work/daemon.log" 2>&1 &
daemon_pgid=$!
for _ in $(seq 100); do
  [[ -S "$socket" ]] && nix store ping --store daemon >/dev/null 2>&1 && break
  kill -0 "$daemon_pgid" 2>/dev/null || fail "nix-daemon exited"
  sleep 0.1
done
nix store ping --store daemon >/dev/null 2>&1 || fail "nix-daemon does not answer on $socket"
unset NIX_DAEMON_SOCKET_PATH
chmod 755 "$work/daemon"

out=$(as_user 'tesk rebuild' 2>&1) || fail "rebuild as $user failed: $out"
case "$out" in *"[INFO] Rebuild complete!"*) ;; *) fail "no completion line: $out" ;; esac
data="$uhome/.local/share/tesk"
cmp "$image" "$data/base.qcow2" || fail "the base image is not the built image"
[[ "$(stat -c %U "$data/base.qcow2")" == "$user" ]] || fail "base image owned by $(stat -c %U "$data/base.qcow2")"

# run registers the project and boots the rebuilt image (once more if the
# boot hung under TCG).
as_user 'mkdir -p project && echo "from the host" >project/note' || fail "cannot write the project"
got=$(tesk_retry_boot --state "$uhome/.local/state/tesk" "$work/run.err" as_user 'cd project && tesk run cat note')
rc=$?
((rc == 0)) || fail "run as $user failed: $(cat "$work/run.err")"
[[ "${got##*$'\n'}" == "from the host" ]] || fail "run printed '$got'"
pid=$(tesk_guest_vm_pid) || fail "no VM runs after run"
[[ "$(stat -c %U "/proc/$pid")" == "$user" ]] || fail "QEMU runs as $(stat -c %U "/proc/$pid"), not $user"

as_user 'cd project && tesk run cp note made-in-guest' 2>"$work/run.err" || fail "cp in the guest failed: $(cat "$work/run.err")"
made="$uhome/project/made-in-guest"
[[ "$(cat "$made" 2>/dev/null)" == "from the host" ]] || fail "the guest's file is not on the host"
[[ "$(stat -c %U "$made")" == "$user" ]] || fail "the guest's file is owned by $(stat -c %U "$made") on the host"

# stop and start as the user; the workspace is shared again.
as_user 'tesk stop >/dev/null' || fail "stop as $user failed"
as_user 'tesk_start_retry >/dev/null' || fail "start as $user failed"
got=$(as_user 'cd project && tesk run cat made-in-guest' 2>"$work/run.err") || fail "run after start failed: $(cat "$work/run.err")"
[[ "${got##*$'\n'}" == "from the host" ]] || fail "run after start printed '$got'"
as_user 'tesk stop >/dev/null' || fail "final stop as $user failed"
echo "PASS multi-user-nix"
