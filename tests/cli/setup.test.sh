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
#   - a KVM that runs the guest: nothing written (setup-debian-guest.test.sh
#     has nix unable to fetch nixpkgs, the Debian guest and a silent KVM);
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

