#!/bin/sh
# The host key of one boot. tesk boots a VM with login = "key" with a host
# key of that VM's own (the user's, not the image's, which every copy of the
# image shares) as the firmware config entry opt/tesk/ssh_host_key, and
# pins its public half before the boot; without the entry the guest keeps
# its own key (made at its first boot when it has none). Either one is
# copied to /run/tesk-host-key, the only HostKey sshd loads (root's, mode
# 0600; nothing of it is logged), before sshd starts. Shell builtins only
# on the way: under emulation every program started costs boot time.
set -eu
key=/run/tesk-host-key
entry=/sys/firmware/qemu_fw_cfg/by_name/opt/tesk/ssh_host_key/raw
own=/etc/ssh/ssh_host_ed25519_key
umask 077
[ -d /sys/firmware/qemu_fw_cfg ] || modprobe qemu_fw_cfg 2>/dev/null || true
if [ -e "$entry" ]; then
  from=$entry
else
  if [ ! -s "$own" ]; then
    [ -d /etc/ssh ] || mkdir -p /etc/ssh
    ssh-keygen -q -t ed25519 -N "" -f "$own"
  fi
  from=$own
fi
while IFS= read -r line || [ -n "$line" ]; do
  printf '%s\n' "$line"
done <"$from" >"$key"
