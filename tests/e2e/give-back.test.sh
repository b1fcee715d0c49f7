#!/bin/bash
# vm.memory_reclaim and vm.discard on a real guest, each against a boot
# without it. Memory: a 2G guest fills and empties 1 GiB; with the balloon's
# free page reporting QEMU's resident memory is back within 300 MiB of its
# level before within 30 s, without it is not. Disk: 500 MB written and
# deleted in the guest, then stop; with discards the overlay is back within
# 50 MB of its size before, without it keeps the blocks.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
. "$TESK_SOURCE_DIR/tests/guest/give-back.sh"

fail() { tesk_guest_fail "$@"; }
conf="$HOME/.config/tesk/tesk.toml"
mkdir -p "$HOME/.config/tesk"

for reclaim in true false; do
  printf '[vm]\nmemory_reclaim = %s\n' "$reclaim" >"$conf"
  read -r before peak end back < <(give_back_memory) || fail "memory measurement ($reclaim) failed"
  echo "memory_reclaim = $reclaim: QEMU RSS $before MiB before, $peak MiB full, $end MiB 30 s after; back after ${back} s"
  ((peak - before >= 800)) || fail "the guest's 1 GiB did not show in QEMU's memory ($before -> $peak MiB)"
  if [[ $reclaim == true ]]; then
    ((back > 0 && end - before <= 300)) || fail "memory was not given back ($before -> $peak -> $end MiB)"
  else
    ((back < 0)) || fail "memory came back without memory_reclaim ($before -> $peak -> $end MiB)"
  fi
done

for discard in true false; do
  printf '[vm]\ndiscard = %s\n' "$discard" >"$conf"
  rm -f "$HOME/.local/state/tesk/tesk-dev.qcow2"*
  read -r before full after < <(give_back_disk) || fail "disk measurement ($discard) failed"
  echo "discard = $discard: overlay $before MiB before, $full MiB with 500 MB written, $after MiB after delete and stop"
  ((full - before >= 450)) || fail "the 500 MB did not reach the overlay ($before -> $full MiB)"
  if [[ $discard == true ]]; then
    ((after - before <= 50)) || fail "the overlay kept the deleted blocks ($before -> $full -> $after MiB)"
  else
    ((after - before > 450)) || fail "the overlay shrank without discard ($before -> $full -> $after MiB)"
  fi
done
echo "PASS give-back"
