#!/bin/bash
# What the guest gives back to the host, with and without the opt-in keys:
# QEMU's resident memory when a 2G guest fills and empties 1 GiB
# (vm.memory_reclaim), and the overlay's allocated size when 500 MB are
# written, deleted and the VM stopped (vm.discard).
#
#   bench/give-back.sh [BUILD_DIR]   (default: build/release)
#
# Needs the test guest image (tests/guest/build-image.sh).
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=SCRIPTDIR/../tests/guest/give-back.sh
. tests/guest/give-back.sh
conf="$HOME/.config/tesk/tesk.toml"
mkdir -p "$HOME/.config/tesk"

for reclaim in true false; do
  printf '[vm]\nmemory_reclaim = %s\n' "$reclaim" >"$conf"
  read -r before peak end back < <(give_back_memory)
  printf 'memory_reclaim = %-5s  QEMU RSS: %5s MiB before, %5s MiB with 1 GiB filled, %5s MiB 30 s after freeing (%s)\n' \
    "$reclaim" "$before" "$peak" "$end" "$( ((back > 0)) && echo "within 300 MiB after $back s" || echo "not back within 30 s")"
done
for discard in true false; do
  printf '[vm]\ndiscard = %s\n' "$discard" >"$conf"
  rm -f "$state/tesk-dev.qcow2"*
  read -r before full after < <(give_back_disk)
  printf 'discard = %-5s         overlay: %5s MiB before, %5s MiB with 500 MB written, %5s MiB after delete and stop\n' \
    "$discard" "$before" "$full" "$after"
done
