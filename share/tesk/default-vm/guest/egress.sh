#!/bin/sh
# Egress policy (tesk's vm.network = "allowlist"): tesk puts the proxy's URL
# in the firmware config entry opt/tesk/egress. On such a boot, before sshd
# starts, the proxy variables are written under /run/tesk/egress for ssh
# sessions (sshd's SetEnv, through an Include of sshd.conf), for services
# (an environment file, env, and systemd's manager environment) and for
# login shells (profile.sh). Everything per boot lives in /run, so a later
# boot without the entry has none of it.
url=$(cat /sys/firmware/qemu_fw_cfg/by_name/opt/tesk/egress/raw) || exit 0
case "$url" in
  http://[0-9]*.[0-9]*.[0-9]*.[0-9]*:[0-9]*) ;;
  *) exit 0 ;;
esac
none=localhost,127.0.0.1,::1
vars="http_proxy=$url https_proxy=$url HTTP_PROXY=$url HTTPS_PROXY=$url no_proxy=$none NO_PROXY=$none"
mkdir -p /run/tesk/egress
printf 'SetEnv %s\n' "$vars" >/run/tesk/egress/sshd.conf
for v in $vars; do printf '%s\n' "$v"; done >/run/tesk/egress/env
for v in $vars; do printf 'export %s\n' "$v"; done >/run/tesk/egress/profile.sh
# shellcheck disable=SC2086
systemctl set-environment $vars
