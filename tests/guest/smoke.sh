#!/usr/bin/env bash
# Smoke test of the test guest, without tesk (as root, run as the unprivileged
# test user, like the end-to-end tests): boots the image with the QEMU
# arguments tesk uses (-accel tcg -cpu max where KVM cannot run it), logs in with the
# root password through sshpass, mounts a 9p share, writes a file from the
# guest and reads it on the host, checks that an exit status comes back, and
# powers the guest off.
#
# Exit status: 0 passed, 1 failed, 77 skipped (QEMU, ssh tools or image missing).
# Environment: TESK_GUEST_IMAGE (default: the image of build-image.sh),
# TESK_GUEST_PASSWORD (default "wren"), TESK_GUEST_BOOT_TIMEOUT (seconds to
# wait for the first login, default 120).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
# shellcheck source=env.sh
. "$here/env.sh" --lib
tesk_guest_as_user "$0" "$@"

tesk_guest_choose_qemu
tesk_guest_need_ssh
image="$(tesk_guest_image)" || exit $?
image="$(readlink -f "$image")"
password="${TESK_GUEST_PASSWORD:-wren}"
boot_timeout="${TESK_GUEST_BOOT_TIMEOUT:-120}"
tag=smoke_share

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  if [[ -f "$work/serial.log" ]]; then
    printf -- '--- last lines of the serial console ---\n' >&2
    tail -n 30 "$work/serial.log" >&2
  fi
  exit 1
}

# QEMU daemonizes into /, so every path it gets is absolute.
work="$(mktemp -d "${TMPDIR:-/tmp}/tesk-guest-smoke.XXXXXX")"
work="$(cd "$work" && pwd -P)"
qemu_pid=""
cleanup() {
  if [[ -n "$qemu_pid" ]] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill -KILL "$qemu_pid" 2>/dev/null
    while kill -0 "$qemu_pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

share="$work/share"
mkdir "$share"
printf 'written on the host\n' >"$share/from-host.txt"

free_port() {
  local p i
  for ((i = 0; i < 50; i++)); do
    p=$((20000 + RANDOM % 30000))
    nc -z 127.0.0.1 "$p" </dev/null >/dev/null 2>&1 || { printf '%s\n' "$p"; return 0; }
  done
  return 1
}

guest() {
  SSHPASS="$password" sshpass -e ssh -o StrictHostKeyChecking=accept-new \
    -o UserKnownHostsFile="$work/known_hosts" -o ConnectTimeout=1 -o LogLevel=ERROR \
    -p "$port" root@localhost "$@" </dev/null
}

# Boots a fresh overlay and waits for the first login; returns 2 when the
# guest never answered within the timeout, 1 when QEMU failed or exited.
boot() {
  local start deadline
  rm -f "$work/overlay.qcow2" "$work/vm.pid" "$work/serial.log" "$work/known_hosts"
  qemu-img create -q -f qcow2 -F qcow2 -b "$image" "$work/overlay.qcow2" || return 1
  port="$(free_port)" || return 1
  start=$(date +%s%N)
  qemu-system-x86_64 -machine q35 -accel "$TESK_GUEST_ACCEL" -cpu "$(tesk_guest_cpu)" -m 1G -smp 2 -display none \
    -daemonize -pidfile "$work/vm.pid" \
    -drive "file=$work/overlay.qcow2,if=virtio,format=qcow2" \
    -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$port-:22" \
    -device virtio-net-pci,netdev=n0 \
    -serial "file:$work/serial.log" \
    -virtfs "local,path=$share,mount_tag=$tag,security_model=mapped-xattr,id=$tag" \
    </dev/null || { echo "QEMU failed to start" >&2; return 1; }
  qemu_pid="$(tr -d '[:space:]' <"$work/vm.pid")"
  deadline=$((SECONDS + boot_timeout))
  until guest 'exit 0' 2>/dev/null; do
    kill -0 "$qemu_pid" 2>/dev/null || { echo "QEMU exited during boot" >&2; return 1; }
    ((SECONDS < deadline)) || return 2
    sleep 1
  done
  login_ms=$((($(date +%s%N) - start) / 1000000))
  printf 'first login %d.%03d s after QEMU was launched (accelerator: %s)\n' \
    $((login_ms / 1000)) $((login_ms % 1000)) "$TESK_GUEST_ACCEL"
}

boot
rc=$?
if ((rc == 2)); then
  printf 'NOTE: no login after %d s; booting once more. Last serial output:\n' "$boot_timeout" >&2
  tail -n 10 "$work/serial.log" >&2
  kill -KILL "$qemu_pid" 2>/dev/null
  while kill -0 "$qemu_pid" 2>/dev/null; do sleep 0.1; done
  boot
  rc=$?
fi
((rc == 0)) || fail "the guest did not boot to a login (image $image)"

# The serial console carries kernel messages and a login prompt.
grep -aq 'Linux version' "$work/serial.log" || fail "no kernel messages on the serial console"
for ((i = 0; i < 30; i++)); do
  grep -aq 'login:' "$work/serial.log" && break
  sleep 1
done
grep -aq 'login:' "$work/serial.log" || fail "no login prompt on the serial console"

# A 9p share mounted the way tesk mounts workspaces, read and written both ways.
out="$(guest "mkdir -p /mnt/$tag && mount -t 9p $tag /mnt/$tag -o trans=virtio,version=9p2000.L,msize=104857600 \
  && cd /mnt/$tag && cat from-host.txt && mkdir -p sub/dir && echo 'written in the guest' >sub/dir/from-guest.txt \
  && chmod 751 sub/dir/from-guest.txt && stat -c %a sub/dir/from-guest.txt && sync")" \
  || fail "mounting or using the 9p share failed (output: $out)"
[[ "$out" == $'written on the host\n751' ]] || fail "unexpected output from the guest: $out"
[[ "$(cat "$share/sub/dir/from-guest.txt" 2>/dev/null)" == 'written in the guest' ]] \
  || fail "the file written in the guest is not on the host"
# mapped-xattr keeps the guest's mode out of the host's permission bits.
host_mode="$(stat -c %a "$share/sub/dir/from-guest.txt")"
[[ "$host_mode" == 600 ]] || fail "host mode of the guest's file is $host_mode, expected 600 under mapped-xattr"

# Exit statuses come back through ssh.
guest 'exit 3'
rc=$?
((rc == 3)) || fail "'exit 3' in the guest came back as $rc"

# poweroff ends QEMU by itself.
guest poweroff >/dev/null 2>&1
for ((i = 0; i < 60; i++)); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 1
done
! kill -0 "$qemu_pid" 2>/dev/null || fail "QEMU still runs 60 s after poweroff in the guest"
qemu_pid=""

echo "PASS: test guest boots, logs in, mounts 9p, returns exit statuses and powers off"
exit 0
