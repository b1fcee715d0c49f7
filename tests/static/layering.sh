#!/bin/bash
# The layers of the tree, checked: every quoted include of a source file
# under internal/ or cmd/ names a folder of the same layer or a lower one.
# A layer sees only what lies below it, so a change that makes a lower unit
# reach up (and pull the layers above into everything that uses it) fails
# here rather than in review.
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
failures=0
checked=0
while IFS= read -r file; do
  from=$(dirname "$file")
  from_layer=${layer[$from]:-}
  if [[ -z "$from_layer" ]]; then
    echo "FAIL: $file lies in $from, which has no layer in this table"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r inc; do
    to=$(dirname "$inc")
    [[ "$to" == "$from" ]] && continue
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
echo "layering: $checked includes between folders checked, $failures out of place"
((failures == 0))
