#!/bin/bash
# The first `tesk run true` in a new directory on a running virtiofs VM (the
# share added while the VM runs: its daemon, the device through QEMU's
# control socket, the guest's mount once the device is there) against a warm
# `tesk run true` in a directory the VM already shares, alternated round by
# round on one boot. Target: at most 1.0 s more.
#
#   bench/hotplug.sh [BUILD_DIR] [ROUNDS]   (defaults: build/release, 10;
#                                            at most 32 rounds, one port each)
#
# Needs the test guest image (tests/guest/build-image.sh) and virtiofsd.
# Runs as root, so the daemons run without a user namespace.
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${2:-10}
((rounds >= 1 && rounds <= 32)) || { echo "bench: 1 to 32 rounds" >&2; exit 1; }
mkdir -p "$HOME/.config/tesk"
printf '[vm]\nshare = "virtiofs"\n' >>"$HOME/.config/tesk/tesk.toml"

known="$HOME/known"
mkdir -p "$known"
(cd "$known" && tesk_retry_boot "$HOME/err" "$TESK_BIN" run true >/dev/null) \
  || { echo "bench: boot failed: $(cat "$HOME/err")" >&2; exit 1; }
grep -q 'string=virtiofs' "/proc/$(tesk_guest_vm_pid)/cmdline" \
  || { echo "bench: the VM did not boot with virtiofs: $(cat "$HOME/err")" >&2; exit 1; }
vm=$(tesk_guest_vm_pid)

in_dir() { (cd "$1" && PWD=$1 exec "$TESK_BIN" run true); }
warm=()
first=()
for i in $(seq 1 "$rounds"); do
  new="$HOME/new$i"
  mkdir -p "$new"
  warm+=("$(ms in_dir "$known")")
  first+=("$(ms in_dir "$new")")
done
[[ "$(tesk_guest_vm_pid)" == "$vm" ]] || { echo "bench: the VM was restarted" >&2; exit 1; }
# Every new directory got its share (ms does not look at the status).
[[ "$(wc -l <"$state/vm.hotplug")" == "$rounds" ]] || { echo "bench: not every run added its share" >&2; exit 1; }
"$TESK_BIN" stop >/dev/null

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mw=$(median "${warm[@]}")
mf=$(median "${first[@]}")
printf 'tesk run true, first in a new directory (virtiofs, added while running): median %.0f ms of %d (%s)\n' \
  "$mf" "$rounds" "${first[*]}"
printf 'tesk run true, warm in a shared directory (virtiofs): median %.0f ms of %d (%s)\n' \
  "$mw" "$rounds" "${warm[*]}"
awk -v f="$mf" -v w="$mw" 'BEGIN { d = f - w; printf "tesk run in a new directory costs %+.0f ms more (target <= +1000 ms): %s\n", d, d <= 1000 ? "met" : "missed" }'
