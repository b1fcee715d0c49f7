#!/bin/bash
# scripts/setup's choice of the share kind, with the stand-ins of
# setup-stubs.sh: share = "virtiofs" where the installed tesk says virtiofs
# shares are available (written and said once); otherwise 9p with tesk's
# reason, and then the VM that the first command booted is stopped again
# (one that ran before the set-up is left running); a share set already
# stays, and with 9p (or a virtiofs that is not available) the VM stops.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/setup-stubs.sh"

no_vfs="virtiofsd was not found (Debian: qemu-system-common, /usr/lib/qemu/virtiofsd)"
fresh
setup
expect_ok "share: first set-up"
grep -qxF '    share = "virtiofs": virtiofsd and what it needs are here, so a new directory is shared with the running VM at once' "$T/out" ||
  fail "share: no virtiofs line: $(out)"
[ -e "$T/vm" ] || fail "share: the virtiofs VM was stopped"
# FAKE_VIRTIOFS | share set before | VM running before | share after | line | VM after
while IFS='|' read -r vfs before running after line vm_after; do
  what="share: $vfs, set ${before:-nothing}, VM running before: $running"
  sed -i '/^share = /d' "$TOML"
  [ -z "$before" ] || sed -i "s/^\[vm\]\$/[vm]\nshare = \"$before\"/" "$TOML"
  rm -f "$T/vm" "$CALLS/installed-tesk"
  [ "$running" = no ] || echo running >"$T/vm"
  FAKE_VIRTIOFS=$vfs setup
  expect_ok "$what"
  expect_kernel_line "$what"
  expect_eq "$what: share" "$(sed -n 's/^share = //p' "$TOML")" "$after"
  grep -qxF "    $line" "$T/out" || fail "$what: no line '$line': $(out)"
  if [ "$vm_after" = stopped ]; then
    [ ! -e "$T/vm" ] && grep -q '^tesk stop: $' "$CALLS/installed-tesk" || fail "$what: the VM was not stopped"
    grep -qF "(then stopping the VM again: with 9p shares, your first tesk run boots it with its directory)" "$T/out" ||
      fail "$what: the stop is not said: $(out)"
  else
    [ -e "$T/vm" ] && ! grep -q '^tesk stop' "$CALLS/installed-tesk" || fail "$what: the VM was stopped"
  fi
done <<CASES
$no_vfs||no||share stays "9p": $no_vfs|stopped
$no_vfs||yes||share stays "9p": $no_vfs|running
ok|9p|no|"9p"|share is set already: 9p|stopped
$no_vfs|virtiofs|no|"virtiofs"|share is set already: virtiofs|stopped
CASES

# virtiofs that works in the user's own shells but not under the groups the
# set-up joins through sg (newuidmap wants the user's own primary group): the
# setting is written, and the first command's VM, which booted with 9p, is
# stopped again with the reason.
sed -i '/^share = /d' "$TOML"
rm -f "$T/vm" "$CALLS/installed-tesk"
FAKE_VIRTIOFS_SG="newuidmap: Target process is owned by a different user" setup
expect_ok "share: virtiofs not under sg"
expect_kernel_line "share: virtiofs not under sg"
expect_eq "share: virtiofs not under sg: share" "$(sed -n 's/^share = //p' "$TOML")" '"virtiofs"'
[ ! -e "$T/vm" ] && grep -q '^tesk stop: $' "$CALLS/installed-tesk" ||
  fail "share: virtiofs not under sg: the 9p VM was not stopped"
grep -qF "(then stopping the VM again: with the groups this set-up joined, virtiofs daemons cannot start before your next login, so this VM has 9p shares; your first tesk run boots it with virtiofs)" "$T/out" ||
  fail "share: virtiofs not under sg: the stop is not said: $(out)"
