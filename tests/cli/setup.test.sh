#!/bin/bash
# scripts/setup's decisions, with stand-ins for sudo, apt-get, the group
# tools, systemctl, nix, cmake, sg, QEMU, the Debian guest's build and the
# installed tesk:
#   - a normal user with systemd: nix-setup-systemd, nix-users (and kvm, as
#     do the daemon's build users), the daemon's socket, subordinate ids, the
#     nix.conf lines once, the rebuild and first run through sg;
#   - root without systemd: no daemon, no groups, straight to the guest;
#   - a user without systemd: the daemon started through sudo for this boot,
#     with its log and the line saying that nothing restarts it;
#   - nix cannot fetch nixpkgs: the Debian guest, built with the password of
#     tesk.toml (in a file), becomes the base image, with the reason;
#     another nix failure stays a failure; --guest chooses;
#   - a KVM that leaves the guest silent: accel = "tcg" written, every other
#     line of tesk.toml kept; a KVM that runs it: nothing written;
#   - virtiofs available: share = "virtiofs" written (setup-share.test.sh
#     has the other cases);
#   - a NixOS image takes the key login when its flake has it (in guest/,
#     or in flake.nix for a flake seeded before the guest contract);
#   - a second run changes nothing and ends the same way;
#   - --deps-only leaves the user and the daemon alone.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/setup-stubs.sh"

# --- a normal user where systemd runs, twice ------------------------------------
fresh systemd
for run in 1 2; do
  setup
  expect_ok "user with systemd, run $run"
  check_conf "run $run"
  expect_kernel_line "user with systemd, run $run"
  [ "$run" = 2 ] || cp "$TOML" "$T/toml-after-1"
done
grep -qx 'nix-setup-systemd' "$CALLS/apt-get" || fail "nix-setup-systemd not installed"
grep -qx 'uidmap' "$CALLS/apt-get" || fail "uidmap not installed"
grep -qx 'nix-daemon.socket' "$CALLS/systemctl" || fail "the daemon socket was not enabled"
# Each joins once over both runs; alice gets the range after bob's.
expect_eq "groups and ids given" "$(cat "$GROUPS_DB")" "alice nix-users
alice kvm
nixbld1 kvm
nixbld2 kvm
alice subids 165536-231071 165536-231071"
# The rebuild ran once (the second run keeps the image), the first command
# twice, both with the groups joined that the process itself lacks; the
# virtiofs check without them and with them.
expect_eq "the installed tesk ran" "$(cat "$CALLS/installed-tesk")" "tesk rebuild: kvm nix-users
tesk virtiofs-check: 
tesk virtiofs-check: kvm nix-users
tesk run -- uname -a: kvm nix-users
tesk virtiofs-check: 
tesk virtiofs-check: kvm nix-users
tesk run -- uname -a: kvm nix-users"
grep -q 'Log out and in again' "$T/out" || fail "no advice to log in again: $(out)"
# KVM ran the guest, and virtiofs is available: the key login and the
# virtiofs share are set, said once, and the VM is left running.
expect_eq "tesk.toml after run 1" "$(cat "$T/toml-after-1")" '[vm]
share = "virtiofs"
login = "key"'
cmp -s "$TOML" "$T/toml-after-1" || fail "the second run changed tesk.toml: $(cat "$TOML")"
grep -qF 'KVM runs the guest' "$T/out" || fail "no KVM verdict: $(out)"
[ "$(cat "$BASE")" = nixos-image ] || fail "the base image is not the NixOS one"
# A user flake seeded before the guest contract had the key login in
# flake.nix itself: its image takes the key too.
fresh systemd
mkdir -p "$HOME/.config/tesk/flake"
echo '# opt/tesk/authorized_keys' >"$HOME/.config/tesk/flake/flake.nix"
setup
expect_ok "a flake without guest/"
grep -qx 'login = "key"' "$TOML" || fail "the older flake's image did not take the key: $(cat "$TOML")"

# --- root where systemd does not run ----------------------------------------------
fresh
FAKE_UID=0 FAKE_USER=root setup
expect_ok "root without systemd"
expect_kernel_line "root without systemd"
grep -qF 'root builds on the local store: no daemon needed' "$T/out" || fail "root: $(out)"
[ "$(calls sudo)" = 0 ] || fail "root used sudo: $(cat "$CALLS/sudo")"
# Only the daemon's build users join kvm (the image build's VM runs as one).
expect_eq "root's groups" "$(cat "$GROUPS_DB")" "nixbld1 kvm
nixbld2 kvm"
[ "$(calls systemctl)" = 0 ] || fail "systemctl ran without systemd"
expect_eq "root's tesk" "$(cat "$CALLS/installed-tesk")" "tesk rebuild: 
tesk virtiofs-check: 
tesk run -- uname -a: "

# --- a normal user where systemd does not run: the daemon for this boot -------------
fresh
setup
expect_ok "user without systemd"
expect_kernel_line "user without systemd"
grep -qxF 'sh
-c
setsid nix-daemon </dev/null >>/var/log/nix-daemon.log 2>&1 &' "$CALLS/sudo" ||
  fail "the daemon was not started through sudo: $(cat "$CALLS/sudo")"
grep -qF 'started the nix daemon for this boot (log: /var/log/nix-daemon.log)' "$T/out" || fail "no daemon line: $(out)"
grep -qF 'nothing starts it after a reboot' "$T/out" || fail "no reboot warning: $(out)"
grep -q '^tesk rebuild: ' "$CALLS/installed-tesk" || fail "no rebuild after the daemon's start"
# A daemon that answers already is left alone.
rm -f "$CALLS/sudo" "$HOME/.local/share/tesk/base.qcow2"
setup
expect_ok "user without systemd, daemon running"
grep -qF 'the nix daemon runs' "$T/out" || fail "a running daemon was not seen: $(out)"
! grep -q 'nix-daemon <' "$CALLS/sudo" || fail "a second daemon was started"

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

# --- the VM's size: set where the defaults do not fit ------------------------------------
fresh systemd
TESK_MEMORY="" TESK_CPUS="" setup
expect_ok "the VM's size"
mem_g=$(awk '$1 == "MemTotal:" { print int($2 / 1048576) }' /proc/meminfo)
if ((mem_g < 32)); then
  grep -qx "memory = \"$((mem_g / 2 > 0 ? mem_g / 2 : 1))G\"" "$TOML" || fail "no memory for a ${mem_g} GiB host: $(cat "$TOML")"
fi
if (($(nproc) < 30)); then
  grep -qx "cpus = $(nproc)" "$TOML" || fail "no cpus for $(nproc) CPUs: $(cat "$TOML")"
fi

# --- --deps-only: packages and flakes only ---------------------------------------------
fresh
setup --deps-only
expect_ok "--deps-only"
[ "$(cat "$NIX_CONF_DIR/nix.conf")" = 'experimental-features = nix-command flakes' ] ||
  fail "--deps-only wrote: $(cat "$NIX_CONF_DIR/nix.conf")"
[ "$(calls usermod)" = 0 ] || fail "--deps-only changed groups"
! grep -qx 'nix-setup-systemd' "$CALLS/apt-get" || fail "--deps-only installed nix-setup-systemd"
[ ! -e "$TOML" ] || fail "--deps-only wrote tesk.toml"

