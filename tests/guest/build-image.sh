#!/usr/bin/env bash
# The test guest is the Debian guest that tesk installs (one recipe): this
# runs that recipe with the tests' own cache directory. Same usage and
# environment as share/tesk/debian-guest/build-image.sh.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
recipe="$here/../../share/tesk/debian-guest/build-image.sh"
export TESK_GUEST_CACHE="${TESK_GUEST_CACHE:-/var/cache/tesk-test-guest}"
# The packages are those of the set-up's Debian guest: one download for both.
export TESK_GUEST_DEB_CACHE="${TESK_GUEST_DEB_CACHE:-/var/cache/tesk/debs}"
# An image the set-up built from the same recipe (and password) is the same
# image: it is copied rather than built again. The cache key names both.
seed_cache="${TESK_GUEST_SEED_CACHE:-/var/cache/tesk/debian-guest}"
if [[ $# -eq 0 && $EUID -eq 0 ]] && ! image=$("$recipe" --print-path) \
  && seed=$(TESK_GUEST_CACHE="$seed_cache" "$recipe" --print-path) \
  && [[ "$(basename "$(dirname "$seed")")" == "$(basename "$(dirname "$image")")" ]]; then
  mkdir -p "$(dirname "$image")"
  cp --reflink=auto --sparse=always "$seed" "$image.tmp.$$" \
    && chmod 0644 "$image.tmp.$$" && mv -T "$image.tmp.$$" "$image" \
    && printf 'build-image: copied %s from %s (the same recipe)\n' "$image" "$seed" >&2 \
    && printf '%s\n' "$image" && exit 0
  rm -f "$image.tmp.$$"
fi
# The tests' copy is read by the unprivileged test user (its password is the
# published default): the recipe keeps its images to root, this cache opens
# its own again.
out=$("$recipe" "$@") || { rc=$?; [[ -z "$out" ]] || printf '%s\n' "$out"; exit "$rc"; }
printf '%s\n' "$out"
[[ $# -ne 0 || $EUID -ne 0 ]] || chmod 0644 "${out##*$'\n'}"
