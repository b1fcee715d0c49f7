#!/bin/bash
# One hundred registered workspaces, more 9p shares than q35's root bus
# holds: the VM boots, every share mounts in the guest, and run works in the
# workspaces whatever bus their share sits on.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
mkdir -p "$state"

# The registry file, written as tesk writes it.
hashes=()
{
  printf '['
  for i in $(seq 1 100); do
    dir="$HOME/ws/$i"
    mkdir -p "$dir"
    printf 'workspace %s\n' "$i" >"$dir/marker"
    h=$(printf '%s' "$dir" | sha256sum | cut -c1-8)
    hashes+=("$h")
    ((i > 1)) && printf ','
    printf '\n  {\n    "host_path": "%s",\n    "hash": "%s",\n    "mount_tag": "ws_%s",\n    "guest_path": "/workspace/%s"\n  }' \
      "$dir" "$h" "$h" "$h"
  done
  printf '\n]'
} >"$state/workspaces.json"
[[ "$(tesk status | grep -c ' -> ')" == 100 ]] || fail "tesk does not read the registry"

tesk_start_retry >/dev/null || fail "start with 100 workspaces"
args=$(tr '\0' '\n' <"/proc/$(tesk_guest_vm_pid)/cmdline")
grep -q '^pci-bridge,' <<<"$args" || fail "no PCI bridge on the command line"

# Every share mounts and shows its directory's file. Each is unmounted
# again: a 9p channel takes one mount at a time, and run mounts it next.
script='n=0; for h in '"${hashes[*]}"'; do
  mkdir -p /mnt/$h && mount -t 9p ws_$h /mnt/$h -o trans=virtio,version=9p2000.L && cat /mnt/$h/marker && umount /mnt/$h && n=$((n+1))
done; echo mounted $n'
out=$(tesk ssh -c "$script" 2>&1) || fail "mounting the shares: $out"
[[ "$(tail -n 1 <<<"$out")" == "mounted 100" ]] || fail "mounting the shares: $(tail -n 5 <<<"$out")"
for i in $(seq 1 100); do
  grep -qx "workspace $i" <<<"$out" || fail "workspace $i not seen in the guest"
done

# run in the first, a middle and the last registered workspace.
for i in 1 50 100; do
  out=$(cd "$HOME/ws/$i" && tesk run cat marker) || fail "run in workspace $i"
  [[ "$out" == "workspace $i" ]] || fail "run in workspace $i: $out"
done
tesk stop >/dev/null || fail "stop"
echo "PASS many-workspaces"
