#!/bin/bash
# scripts/setup where the NixOS guest cannot be built, with the stand-ins of
# setup-stubs.sh (setup.test.sh has the rest of the set-up):
#   - nix cannot fetch nixpkgs: the Debian guest, built as root with the
#     password of tesk.toml (in a file), becomes the base image, with the
#     reason; a KVM that leaves the guest silent: accel = "tcg" written,
#     every other line of tesk.toml kept;
#   - a second run changes nothing; --guest debian chooses the Debian guest;
#   - a newer recipe or guest contract replaces the guest; a base image of
#     the user's own is kept, and keeps the password login;
#   - another nix failure, and --guest nixos, stay failures.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/setup-stubs.sh"

# --- nixpkgs cannot be fetched: the Debian guest ---------------------------------
fresh
mkdir -p "$(dirname "$TOML")"
printf '# my settings\n[vm]\nssh_password = "open sesame" # mine\n\n[other]\nx = 1\n' >"$TOML"
cp "$TOML" "$T/toml-before"
FAKE_REBUILD=nofetch FAKE_KVM=silent setup
expect_ok "nixpkgs unreachable"
expect_kernel_line "nixpkgs unreachable"
grep -qF "==> nixpkgs cannot be fetched here (nix: unable to download 'https://api.github.com/repos/NixOS/nixpkgs/commits/nixos-26.11': Couldn't resolve host name (6)); building the Debian guest from Debian packages instead: 'tesk rebuild' replaces it with the NixOS guest once nixpkgs can be fetched" "$T/out" ||
  fail "no reason line: $(out)"
# Built as root (through sudo), with the password of tesk.toml in a file and
# not in the environment, into the product caches; the image is the user's.
expect_eq "the Debian build" "$(cat "$CALLS/build-image")" "uid 1000 cache /var/cache/tesk/debian-guest debs /var/cache/tesk/debs
password open sesame
0"
grep -q 'build-image.sh$' "$CALLS/sudo" || fail "the Debian guest was not built through sudo"
[ "$(cat "$BASE")" = debian-image ] || fail "the base image is not the Debian guest"
[ "$(stat -c %a "$BASE")" = 600 ] || fail "base image mode $(stat -c %a "$BASE")"
[ "$(stat -c %a "$(dirname "$BASE")")" = 700 ] || fail "data directory mode $(stat -c %a "$(dirname "$BASE")")"
# KVM left the guest silent: accel = "tcg" under [vm], every other line kept.
expect_eq "tesk.toml with tcg" "$(cat "$TOML")" '# my settings
[vm]
share = "virtiofs"
accel = "tcg"
login = "key"
ssh_password = "open sesame" # mine

[other]
x = 1'
grep -qF 'accel = "tcg": the guest printed nothing in 15 s under KVM' "$T/out" || fail "no tcg reason: $(out)"
# Once more: the image, the settings and the calls stay as they were.
cp "$TOML" "$T/toml-1"
rm -f "$CALLS/build-image" "$CALLS/qemu-system-x86_64" "$CALLS/installed-tesk"
FAKE_REBUILD=nofetch FAKE_KVM=silent setup
expect_ok "nixpkgs unreachable, second run"
expect_kernel_line "nixpkgs unreachable, second run"
cmp -s "$TOML" "$T/toml-1" || fail "the second run changed tesk.toml: $(cat "$TOML")"
[ "$(cat "$BASE")" = debian-image ] || fail "the second run changed the base image"
! built && [ "$(calls qemu-system-x86_64)" = 0 ] ||
  fail "the second run built or probed again"
expect_eq "second run's tesk" "$(cat "$CALLS/installed-tesk")" "tesk virtiofs-check: 
tesk virtiofs-check: kvm nix-users
tesk run -- uname -a: kvm nix-users"
grep -qF 'accel is set already: tcg' "$T/out" || fail "second run: $(out)"
# --guest debian asks for it outright: no rebuild, the same cached image.
rm -f "$CALLS/installed-tesk"
setup --guest debian
expect_ok "--guest debian"
grep -qF 'the base image is the Debian guest already' "$T/out" || fail "--guest debian: $(out)"
! grep -q 'rebuild' "$CALLS/installed-tesk" || fail "--guest debian ran a rebuild"

# A newer recipe of the Debian guest that the set-up installed: the new guest
# replaces it, and says so.
cp "$T/build-image" "$T/build-image.orig"
echo '# a newer recipe' >>"$T/build-image"
rm -f "$CALLS/build-image"
setup
expect_ok "newer Debian recipe"
grep -qF "the Debian guest's recipe has changed since it was installed" "$T/out" || fail "newer recipe: $(out)"
built || fail "the newer recipe was not built"
rm -f "$CALLS/build-image"
setup
grep -qF 'keeping the base image' "$T/out" && ! built ||
  fail "the newer recipe was installed twice: $(out)"
# The recipe reads the guest contract: a changed contract is a newer recipe.
echo '# a newer contract' >>"$T/guest-contract"
rm -f "$CALLS/build-image"
setup
expect_ok "newer guest contract"
grep -qF "the Debian guest's recipe has changed since it was installed" "$T/out" && built ||
  fail "the newer contract was not built: $(out)"
# A base image put in its place since (here: the user's own) is kept, newer
# recipe or not, and an image that may not take the key keeps the password.
echo mine >"$BASE"
echo '# newer still' >>"$T/build-image"
sed -i '/^login = /d' "$TOML"
rm -f "$CALLS/build-image"
setup
expect_ok "own base image"
[ "$(cat "$BASE")" = mine ] && ! built || fail "the user's own image was replaced"
grep -qF 'login stays "password": this base image may not take a login key' "$T/out" || fail "own image: $(out)"
! grep -q '^login = ' "$TOML" || fail "login was set for an image that may not take the key: $(cat "$TOML")"
mv "$T/build-image.orig" "$T/build-image"

# --- other nix failures stay failures -------------------------------------------------
for args in "" "--guest nixos"; do
  fresh
  if [ -n "$args" ]; then FAKE_REBUILD=nofetch setup $args; else FAKE_REBUILD=broken setup; fi
  ((RC == 1)) || fail "a failed NixOS build (${args:-broken}) gave status $RC: $(out)"
  grep -qF 'setup: the NixOS guest could not be built' "$T/out" || fail "no failure line: $(out)"
  ! built || fail "the Debian guest was built after ${args:-a broken build}"
  ! grep -q '^tesk run' "$CALLS/installed-tesk" || fail "tesk run ran after the failure"
done
