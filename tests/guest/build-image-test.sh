#!/usr/bin/env bash
# Makes sure the test guest image is built (building it as root when it is
# not cached), then checks that the script reports the same ready image both
# ways and that the image is the 16 GiB qcow2 disk it should be.
# Exit status: 0 ready, 1 failed, 77 skipped (not root and nothing cached).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"

if ! expected="$("$here/build-image.sh" --print-path)"; then
  if [[ $EUID -ne 0 ]]; then
    echo "SKIP: the test guest image is not built and building it needs root ($here/build-image.sh)" >&2
    exit 77
  fi
fi

built="$("$here/build-image.sh" | tail -n 1)" || { echo "FAIL: build-image.sh failed" >&2; exit 1; }
[[ "$built" == "$expected" ]] || { echo "FAIL: built $built, but --print-path says $expected" >&2; exit 1; }
"$here/build-image.sh" --print-path >/dev/null || { echo "FAIL: --print-path does not find $built" >&2; exit 1; }

info="$(qemu-img info --output=json "$built")" || { echo "FAIL: qemu-img cannot read $built" >&2; exit 1; }
grep -q '"format": "qcow2"' <<<"$info" || { echo "FAIL: $built is not qcow2: $info" >&2; exit 1; }
grep -q '"virtual-size": 17179869184' <<<"$info" || { echo "FAIL: $built is not 16 GiB: $info" >&2; exit 1; }
echo "PASS: test guest image ready at $built"
