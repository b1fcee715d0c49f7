#!/bin/bash
# The layers of the tree, checked: every quoted include of a source file
# under internal/ or cmd/ names a folder of the same layer or a lower one.
# A layer sees only what lies below it, so a change that makes a lower unit
# reach up (and pull the layers above into everything that uses it) fails
# here rather than in review.
#
# Inside internal/vm the units are layered the same way, each file pair
# (NAME.h, NAME.cc) one unit: the run state at the bottom knows nothing of
# logging in, stopping or booting, which are composed above it.
#
#   layering.sh [SOURCE_DIR]
set -uo pipefail
cd "${1:-$(dirname "$0")/../..}" || exit 2

# Folder -> layer, lowest first. Two folders of one layer know nothing of
# each other.
declare -A layer=(
  [internal/platform]=0
  [internal/logging]=1
  [internal/egress]=1
  [internal/cli]=2
  [internal/config]=2
  [internal/locks]=3
  [internal/workspace]=4
  [internal/vm]=5
  [internal/image]=5
  [internal/copy]=3
  [cmd/tesk]=6
  [cmd/tesk-share-guard]=6
  [cmd/tesk-man]=7
)

# Units of internal/vm -> tier, lowest first. A unit includes units of
# lower tiers only; two units of one tier know nothing of each other.
#   0  pieces that use no other unit of the folder
#   1  the run state: PID, port, liveness, Status and the share records
#   2  what reads the run state or the pieces: the overlay, the readiness
#      wait, the QEMU argument vector, the guest login, the SSH master, the
#      pause, run's guest line
#   3  what builds on those: QEMU's launch, the virtiofs daemons
#   4  the stop, the live shares and the boot attempt, which end or add
#      daemons
#   5  the boot
#   6  the login of ssh and run, which waits for a boot under way
#   7  where run's command goes, which may add a share or restart the VM
declare -A vm_tier=(
  [duration]=0 [file_limit]=0 [guest_shares]=0 [pci_layout]=0 [port]=0
  [progress]=0 [qemu_option]=0 [qmp]=0 [settle]=0 [ssh]=0 [timings]=0
  [runstate]=1
  [login]=2 [master]=2 [overlay]=2 [pause]=2 [qemu_args]=2 [readiness]=2 [run_line]=2
  [launch]=3 [virtiofs]=3
  [boot_attempt]=4 [hotplug]=4 [stop]=4
  [start]=5
  [session]=6
  [run_target]=7
)
# Units whose includes are confined further than their layer and tier ask:
# the run state depends on platform and config (and names the workspace
# whose share it checks), and of its own folder on QEMU's option syntax
# alone, whatever else lies below it.
declare -A confined=(
  [internal/vm/runstate]="internal/platform/ internal/config/ internal/workspace/registry.h internal/vm/qemu_option.h"
)

failures=0
checked=0
# Checks one include of internal/vm/UNIT.{h,cc} that names another file of
# the folder.
check_vm_unit() {
  local file=$1 inc=$2
  local unit to
  unit=${file##*/}
  unit=${unit%.*}
  to=${inc##*/}
  to=${to%.*}
  [[ "$to" == "$unit" ]] && return
  # A file that is not a header (a generated table) is part of the unit
  # that includes it.
  [[ "$inc" == *.h ]] || return
  local unit_tier=${vm_tier[$unit]:-} to_tier=${vm_tier[$to]:-}
  # A unit without a tier is reported once, by the loop below.
  [[ -z "$unit_tier" ]] && return
  if [[ -z "$to_tier" ]]; then
    echo "FAIL: $file includes $inc, unit $to of internal/vm, which has no tier"
    failures=$((failures + 1))
  elif ((to_tier > unit_tier)); then
    echo "FAIL: $file (vm tier $unit_tier) includes $inc (vm tier $to_tier): a unit reaches up"
    failures=$((failures + 1))
  elif ((to_tier == unit_tier)); then
    echo "FAIL: $file includes $inc of the same vm tier $unit_tier: units of one tier are independent"
    failures=$((failures + 1))
  fi
}
# True when `inc` is one of the space-separated prefixes in `allowed`.
allowed_by() {
  local inc=$1 prefix
  for prefix in $2; do
    [[ "$inc" == "$prefix"* ]] && return 0
  done
  return 1
}
while IFS= read -r file; do
  from=${file%/*}
  from_layer=${layer[$from]:-}
  if [[ -z "$from_layer" ]]; then
    echo "FAIL: $file lies in $from, which has no layer in this table"
    failures=$((failures + 1))
    continue
  fi
  if [[ "$from" == internal/vm ]]; then
    unit=${file##*/}
    unit=${unit%.*}
    if [[ -z "${vm_tier[$unit]:-}" ]]; then
      echo "FAIL: $file is unit $unit of internal/vm, which has no tier in this table"
      failures=$((failures + 1))
    fi
  fi
  limits=${confined[${file%.*}]:-}
  while IFS= read -r inc; do
    to=${inc%/*}
    if [[ -n "$limits" && "${inc%.*}" != "${file%.*}" ]] && ! allowed_by "$inc" "$limits"; then
      echo "FAIL: $file includes $inc: this unit may include only $limits"
      failures=$((failures + 1))
    fi
    if [[ "$to" == "$from" ]]; then
      if [[ "$from" == internal/vm ]]; then
        checked=$((checked + 1))
        check_vm_unit "$file" "$inc"
      fi
      continue
    fi
    checked=$((checked + 1))
    to_layer=${layer[$to]:-}
    if [[ -z "$to_layer" ]]; then
      echo "FAIL: $file includes $inc, whose folder has no layer"
      failures=$((failures + 1))
    elif ((to_layer > from_layer)); then
      echo "FAIL: $file (layer $from_layer) includes $inc (layer $to_layer): a layer reaches up"
      failures=$((failures + 1))
    elif ((to_layer == from_layer)); then
      echo "FAIL: $file includes $inc of the same layer $from_layer: folders of one layer are independent"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'internal/*.cc' 'internal/*.h' 'cmd/*.cc' 'cmd/*.h' 2>/dev/null ||
  find internal cmd -name '*.cc' -o -name '*.h')

if ((checked == 0)); then
  echo "FAIL: no include between folders was found; is this the source tree?"
  exit 1
fi
echo "layering: $checked includes between folders or units of internal/vm checked, $failures out of place"
((failures == 0))
