#!/usr/bin/env bash
# The test guest is the Debian guest that tesk installs (one recipe): this
# runs that recipe with the tests' own cache directory. Same usage and
# environment as share/tesk/debian-guest/build-image.sh.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
export TESK_GUEST_CACHE="${TESK_GUEST_CACHE:-/var/cache/tesk-test-guest}"
# The packages are those of the set-up's Debian guest: one download for both.
export TESK_GUEST_DEB_CACHE="${TESK_GUEST_DEB_CACHE:-/var/cache/tesk/debs}"
exec "$here/../../share/tesk/debian-guest/build-image.sh" "$@"
