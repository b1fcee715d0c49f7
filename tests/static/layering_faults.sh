#!/bin/bash
# layering.sh must fail on each kind of include it exists to catch: a copy
# of the source tree gets one misplaced include at a time, and the check
# has to fail on that copy and name the include. The unchanged copy passes.
#
#   layering_faults.sh [SOURCE_DIR]
set -uo pipefail
src=$(cd "${1:-$(dirname "$0")/../..}" && pwd) || exit 2
check="$src/tests/static/layering.sh"
scratch=$(mktemp -d) || exit 2
trap 'rm -rf "$scratch"' EXIT

# FILE | LINE ADDED | WHAT THE REPORT SAYS
cases=(
  'internal/vm/runstate.cc|#include "internal/vm/master.h"|a unit reaches up'
  'internal/vm/runstate.h|#include "internal/vm/qemu_args.h"|a unit reaches up'
  'internal/vm/runstate.cc|#include "internal/vm/ssh.h"|this unit may include only'
  'internal/vm/runstate.cc|#include "internal/locks/locks.h"|this unit may include only'
  'internal/vm/overlay.cc|#include "internal/vm/stop.h"|a unit reaches up'
  'internal/vm/login.cc|#include "internal/vm/master.h"|units of one tier are independent'
  'internal/vm/qmp.cc|#include "internal/vm/unplaced.h"|which has no tier'
  'internal/vm/unplaced.cc|#include "internal/platform/error.h"|which has no tier in this table'
  'internal/platform/files.cc|#include "internal/vm/runstate.h"|a layer reaches up'
)

fresh_copy() {
  rm -rf "$scratch/tree" && mkdir "$scratch/tree" &&
    cp -r "$src/internal" "$src/cmd" "$scratch/tree/"
}

failures=0
fresh_copy || exit 2
if ! out=$(bash "$check" "$scratch/tree" 2>&1); then
  echo "FAIL: the unchanged copy of the tree does not pass:"
  echo "$out"
  failures=$((failures + 1))
fi
for c in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$c"
  fresh_copy || exit 2
  echo "$line" >>"$scratch/tree/$file"
  if out=$(bash "$check" "$scratch/tree" 2>&1); then
    echo "FAIL: $file with $line passes the check"
    failures=$((failures + 1))
  elif ! grep -F "$file" <<<"$out" | grep -F "$want" >/dev/null; then
    echo "FAIL: $file with $line: the report does not say \"$want\" of it:"
    echo "$out"
    failures=$((failures + 1))
  fi
done
echo "layering faults: ${#cases[@]} cases, $failures wrong"
((failures == 0))
