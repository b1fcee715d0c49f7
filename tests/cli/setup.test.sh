#!/bin/bash
# scripts/setup for a normal user, with stand-ins for sudo, apt-get, the
# group tools, systemctl, nix, cmake, sg and the installed tesk: it installs
# the multi-user nix package, joins nix-users (and kvm where /dev/kvm exists,
# as do the daemon's build users), writes the flakes and kvm settings once however often it
# runs, and runs the rebuild and the first command through sg with the groups
# just joined; where no daemon can be reached it names the command that
# starts one and stops before the rebuild. --deps-only leaves the user and
# the daemon alone.
source "$(dirname "$0")/lib.sh"

SETUP="$TESK_SOURCE_DIR/scripts/setup"
export NIX_CONF_DIR="$T/etc-nix"
PREFIX="$T/prefix"
GROUPS_DB="$T/groups" # "USER GROUP" lines: what usermod added to the group database
: >"$GROUPS_DB"
export GROUPS_DB

stub sudo 'exec "$@"'
stub apt-get
stub systemctl
stub usermod 'echo "$3 $2" >>"$GROUPS_DB"'
# id: "alice" (uid 1000) in the group alice, plus what usermod added, which
# this process does not have; other users likewise.
stub id 'case "$*" in
  -u) echo 1000 ;;
  -un) echo alice ;;
  -nG) echo alice ;;
  "-nG "*) echo "$2" $(awk -v u="$2" '"'"'$1 == u { print $2 }'"'"' "$GROUPS_DB") ;;
  *) exit 2 ;;
esac'
# A kvm group, and two build users as nix-setup-systemd makes them.
stub getent 'case "$*" in
  "group kvm") echo "kvm:x:993:" ;;
  "group nixbld") echo "nixbld:x:30000:nixbld1,nixbld2" ;;
  *) exit 2 ;;
esac'
# nix store ping answers when $NIX_DAEMON_UP is 1.
stub nix '[ "${NIX_DAEMON_UP:-0}" = 1 ]'
# sg GROUP -c CMD: runs CMD with GROUP added to those of the outer sg calls.
stub sg 'export SG_GROUPS="${SG_GROUPS:-} $1"; exec sh -c "$3"'
cat >"$T/installed-tesk" <<EOF
#!/bin/bash
echo "tesk \$*: \$(printf '%s\n' \${SG_GROUPS:-} | sort | xargs)" >>"$CALLS/installed-tesk"
EOF
chmod +x "$T/installed-tesk"
stub cmake 'if [ "$1" = --install ]; then mkdir -p "$4/bin" && cp "'"$T"'/installed-tesk" "$4/bin/tesk"; fi'

kvm=0
[ -e /dev/kvm ] && kvm=1
systemd=0
[ -d /run/systemd/system ] && systemd=1

# The settings lines, each once.
check_conf() {
  local line n
  for line in 'experimental-features = nix-command flakes' 'extra-system-features = kvm'; do
    n=$(grep -cxF "$line" "$NIX_CONF_DIR/nix.conf" || true)
    [ "$n" = 1 ] || fail "$1: '$line' is in nix.conf $n times: $(cat "$NIX_CONF_DIR/nix.conf")"
  done
}

# With a daemon that answers (or systemd to start it), twice.
for run in 1 2; do
  NIX_DAEMON_UP=1 "$SETUP" --prefix "$PREFIX" >"$T/out" 2>&1 || fail "run $run failed: $(cat "$T/out")"
  check_conf "run $run"
done
grep -qx 'nix-setup-systemd' "$CALLS/apt-get" || fail "nix-setup-systemd not installed"
# Each joins once over both runs.
expected_db="alice nix-users"
groups="nix-users"
if ((kvm)); then
  expected_db+=$'\nalice kvm\nnixbld1 kvm\nnixbld2 kvm'
  groups="kvm nix-users"
fi
[ "$(cat "$GROUPS_DB")" = "$expected_db" ] || fail "groups joined: $(cat "$GROUPS_DB")"
# Both runs reach the rebuild and the first command with the groups joined;
# the current process still lacks them in the second run.
expected="tesk rebuild: $groups
tesk run uname -a: $groups"
[ "$(cat "$CALLS/installed-tesk")" = "$expected"$'\n'"$expected" ] ||
  fail "the installed tesk ran as: $(cat "$CALLS/installed-tesk")"
grep -q 'Log out and in again' "$T/out" || fail "no advice to log in again: $(cat "$T/out")"
if ((systemd)); then
  grep -qx 'nix-daemon.socket' "$CALLS/systemctl" || fail "the daemon socket was not enabled"
fi

# No daemon and no systemd: the command that starts one, and no rebuild.
if ((!systemd)); then
  rm -f "$CALLS/installed-tesk"
  rc=0
  "$SETUP" --prefix "$PREFIX" >"$T/out" 2>&1 || rc=$?
  ((rc == 1)) || fail "status $rc without a daemon: $(cat "$T/out")"
  grep -qF "nix-daemon --daemon" "$T/out" || fail "no command to start the daemon: $(cat "$T/out")"
  grep -qF "$PREFIX/bin/tesk rebuild" "$T/out" || fail "no next step named: $(cat "$T/out")"
  [ ! -e "$CALLS/installed-tesk" ] || fail "tesk ran without a daemon: $(cat "$CALLS/installed-tesk")"
fi

# --deps-only: packages and flakes only.
rm -rf "$NIX_CONF_DIR" "$CALLS/usermod" "$CALLS/apt-get"
"$SETUP" --deps-only >"$T/out" 2>&1 || fail "--deps-only failed: $(cat "$T/out")"
[ "$(cat "$NIX_CONF_DIR/nix.conf")" = 'experimental-features = nix-command flakes' ] ||
  fail "--deps-only wrote: $(cat "$NIX_CONF_DIR/nix.conf")"
[ "$(calls usermod)" = 0 ] || fail "--deps-only changed groups"
! grep -qx 'nix-setup-systemd' "$CALLS/apt-get" || fail "--deps-only installed nix-setup-systemd"
