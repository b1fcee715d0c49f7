#!/bin/sh
# A VM that tesk booted with virtiofs (vm.share = "virtiofs") says so in its
# firmware entry opt/tesk/share: the shares of /etc/tesk/shares are then
# virtiofs, mounted at their mount points before sshd lets the first command
# in. A 9p boot leaves them to the 9p mounts.
boot="$(cat /sys/firmware/qemu_fw_cfg/by_name/opt/tesk/share/raw 2>/dev/null || true)"
[ "$boot" = virtiofs ] || exit 0
while read -r tag dir kind _; do
  case "$tag" in '' | '#'*) continue ;; esac
  mkdir -p "$dir"
  mountpoint -q "$dir" && continue
  # An optional share (the opencode configuration) is only there when the
  # host has it.
  mount -t virtiofs "$tag" "$dir" 2>/dev/null || [ "$kind" = optional ] \
    || echo "tesk-virtiofs-caches: cannot mount $tag at $dir" >&2
done </etc/tesk/shares
