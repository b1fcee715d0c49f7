#!/bin/sh
# Root's login for one boot. tesk boots a VM with login = "key" with the
# user's public key as the firmware config entry opt/tesk/authorized_keys;
# before sshd starts, this makes that key root's only way in for the boot:
# sshd_config ends with an Include of /run/tesk-login/sshd.conf, whose Match
# block overrides every setting before it (password logins off, only that
# key). Without the entry it writes nothing and the password login works as
# always. All of it lives in /run: nothing a boot decided survives into the
# next one on the persistent overlay.
set -eu
dir=/run/tesk-login
entry=/sys/firmware/qemu_fw_cfg/by_name/opt/tesk/authorized_keys/raw
rm -rf "$dir"
[ -d /sys/firmware/qemu_fw_cfg ] || modprobe qemu_fw_cfg || true
# Without the firmware config it cannot tell whether a key was given:
# failing here keeps sshd (which requires this unit) from starting with
# password logins on a boot meant to take the key only.
if [ ! -d /sys/firmware/qemu_fw_cfg ]; then
  echo "tesk-login-key: no QEMU firmware config under /sys/firmware" >&2
  exit 1
fi
[ -e "$entry" ] || exit 0
umask 077
mkdir "$dir"
cat "$entry" >"$dir/authorized_keys"
# Read by the Include at the end of sshd_config: a Match block there
# overrides every earlier setting, for every connection.
cat >"$dir/sshd.conf" <<'CONF'
Match all
  AuthenticationMethods publickey
  PasswordAuthentication no
  KbdInteractiveAuthentication no
  PermitRootLogin prohibit-password
  AuthorizedKeysFile /run/tesk-login/authorized_keys
CONF
