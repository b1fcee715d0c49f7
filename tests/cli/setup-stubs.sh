# Stand-ins for scripts/setup's tests (setup*.test.sh): sudo, apt-get, the
# group tools, systemctl, nix, cmake, sg, QEMU, the Debian guest's build and
# the installed tesk, a fresh machine, and the helpers that run the set-up
# and look at its outcome. Source after lib.sh.

SETUP="$TESK_SOURCE_DIR/scripts/setup"
export NIX_CONF_DIR="$T/etc-nix"
PREFIX="$T/prefix"
export GROUPS_DB="$T/groups" # "USER GROUP" lines: what usermod added
export TESK_SETUP_ETC="$T/etc"
export TESK_SETUP_SYSTEMD_DIR="$T/run-systemd"
export TESK_SETUP_KVM="$T/kvm"
export FAKE_UID=1000 FAKE_USER=alice
export STAND_INS="$T"
TOML="$HOME/.config/tesk/tesk.toml"
BASE="$HOME/.local/share/tesk/base.qcow2"
# scripts/setup reads and writes tesk.toml with python3 several times a
# run: the interpreter itself comes first on PATH, so that a version
# manager's wrapper script does not start on each of those calls.
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$STUBS/python3"
# The VM's size is the host's business; these keep tesk.toml the same on
# every machine (a case below lets the set-up choose).
export TESK_MEMORY=1G TESK_CPUS=2
unset TESK_ACCEL

# sudo runs the command, except the daemon's start, which it records: the
# daemon answers from then on.
stub sudo 'case "$*" in
  "sh -c setsid nix-daemon"*) touch "$STAND_INS/daemon-up" ;;
  *) exec "$@" ;;
esac'
stub apt-get
stub systemctl
stub usermod 'case "$1" in
  -aG) echo "$3 $2" >>"$GROUPS_DB" ;;
  --add-subuids)
    echo "$5 subids $2 $4" >>"$GROUPS_DB"
    echo "$5:${2%-*}:65536" >>"$TESK_SETUP_ETC/subuid"
    echo "$5:${4%-*}:65536" >>"$TESK_SETUP_ETC/subgid" ;;
esac'
# id: $FAKE_USER (uid $FAKE_UID) in its own group, plus what usermod added,
# which this process does not have; other users likewise.
stub id 'case "$*" in
  -u) echo "$FAKE_UID" ;;
  -un) echo "$FAKE_USER" ;;
  -nG) echo "$FAKE_USER" ;;
  "-nG "*) echo "$2" $(awk -v u="$2" '"'"'$1 == u && $2 != "subids" { print $2 }'"'"' "$GROUPS_DB") ;;
  *) exit 2 ;;
esac'
# A kvm group, and two build users as nix-setup-systemd makes them.
stub getent 'case "$*" in
  "group kvm") echo "kvm:x:993:" ;;
  "group nixbld") echo "nixbld:x:30000:nixbld1,nixbld2" ;;
  *) exit 2 ;;
esac'
# nix store ping answers once the daemon is up.
stub nix '[ "${NIX_DAEMON_UP:-0}" = 1 ] || [ -e "$STAND_INS/daemon-up" ]'
# sg GROUP -c CMD: runs CMD with GROUP added to those of the outer sg calls.
stub sg 'export SG_GROUPS="${SG_GROUPS:-} $1"; exec sh -c "$3"'
# The waits of the KVM probe pass at once.
stub sleep
# QEMU: daemonizes into a process that sleeps; with FAKE_KVM=runs the guest
# prints to the serial file, with silent it does not.
stub qemu-system-x86_64 'serial="" pidfile=""
while [ $# -gt 0 ]; do
  case "$1" in -serial) serial=${2#file:}; shift ;; -pidfile) pidfile=$2; shift ;; esac
  shift
done
[ "${FAKE_KVM:-runs}" = runs ] && echo "SeaBIOS (version 1.16)" >"$serial"
setsid /bin/sleep 30 </dev/null >/dev/null 2>&1 &
echo $! >"$pidfile"'
# The installed tesk: rebuild as $FAKE_REBUILD says (ok, nofetch, broken),
# run prints a kernel line (refusing options of its own it does not know); each call is logged with its sg groups.
cat >"$T/installed-tesk" <<'EOF'
#!/bin/bash
echo "tesk $*: $(printf '%s\n' ${SG_GROUPS:-} | sort | xargs)" >>"$TESK_TEST_CALLS/installed-tesk"
case "$1" in
  rebuild)
    case "${FAKE_REBUILD:-ok}" in
      ok)
        # As tesk does, the rebuild seeds the user flake when there is none,
        # with its guest contract (which has the key login).
        mkdir -p "$HOME/.config/tesk/flake/guest" "$HOME/.local/share/tesk"
        if [ ! -f "$HOME/.config/tesk/flake/flake.nix" ]; then
          echo '# reads guest/' >"$HOME/.config/tesk/flake/flake.nix"
          echo '# opt/tesk/authorized_keys' >"$HOME/.config/tesk/flake/guest/login-key.sh"
        fi
        echo nixos-image >"$HOME/.local/share/tesk/base.qcow2" ;;
      nofetch)
        echo "warning: error: unable to download 'https://api.github.com/repos/NixOS/nixpkgs/commits/nixos-26.11': Couldn't resolve host name (6); retrying in 261 ms" >&2
        echo "error: unable to download 'https://api.github.com/repos/NixOS/nixpkgs/commits/nixos-26.11': Couldn't resolve host name (6)" >&2
        echo "[ERROR] Failed to build disk image: exit status 1" >&2
        exit 1 ;;
      broken)
        echo "error: builder for '/nix/store/x-nixos.qcow2.drv' failed with exit code 1" >&2
        echo "[ERROR] Failed to build disk image: exit status 1" >&2
        exit 1 ;;
    esac ;;
  run)
    # Options after run are tesk's own unless a -- comes first, as in tesk.
    shift
    for a in "$@"; do
      [ "$a" = -- ] && break
      case "$a" in -*) echo "Error: unknown shorthand flag: '${a#-}' in $a" >&2; exit 1 ;; esac
    done
    echo "Linux tesk-guest 6.1.0-50-amd64 #1 SMP x86_64 GNU/Linux"
    echo running >"$STAND_INS/vm" ;;
  # virtiofs as $FAKE_VIRTIOFS says: "ok", or the reason it is not available.
  virtiofs-check)
    # FAKE_VIRTIOFS_SG: the reason given under the groups of sg (newuidmap
    # refuses a primary group other than the user's own).
    if [ -n "${FAKE_VIRTIOFS_SG:-}" ] && [ -n "${SG_GROUPS:-}" ]; then echo "$FAKE_VIRTIOFS_SG"; exit 1; fi
    if [ "${FAKE_VIRTIOFS:-ok}" = ok ]; then echo "virtiofs shares are available"; else echo "$FAKE_VIRTIOFS"; exit 1; fi ;;
  status)
    if [ -e "$STAND_INS/vm" ]; then echo "VM Status: Running"; else echo "VM Status: Stopped"; fi ;;
  stop)
    rm -f "$STAND_INS/vm"
    echo "[INFO] VM stopped successfully" ;;
esac
EOF
# The Debian guest's recipe: records who ran it with which password and
# prints the cached image's path.
cat >"$T/build-image" <<'EOF'
#!/bin/bash
{ echo "uid $(id -u) cache $TESK_GUEST_CACHE debs $TESK_GUEST_DEB_CACHE"
  echo "password $(cat "$TESK_GUEST_PASSWORD_FILE")"
  env | grep -c '^TESK_GUEST_PASSWORD=' || true; } >>"$TESK_TEST_CALLS/build-image"
mkdir -p "$STAND_INS/guest-cache"
echo debian-image >"$STAND_INS/guest-cache/base.qcow2"
echo "build-image: built" >&2
echo "$STAND_INS/guest-cache/base.qcow2"
EOF
chmod +x "$T/installed-tesk" "$T/build-image"
# The guest contract beside the default flake, which the recipe reads.
echo 'cargo_home /root/.cargo cache CARGO_HOME' >"$T/guest-contract"
stub cmake 'if [ "$1" = --install ]; then
  mkdir -p "$4/bin" "$4/share/tesk/debian-guest"
  cp "$STAND_INS/installed-tesk" "$4/bin/tesk"
  cp "$STAND_INS/build-image" "$4/share/tesk/debian-guest/build-image.sh"
  mkdir -p "$4/share/tesk/default-vm/guest"
  cp "$STAND_INS/guest-contract" "$4/share/tesk/default-vm/guest/shares"
fi'

# A fresh machine: no groups joined, no daemon, no settings, no image; bob
# has the first subordinate range. systemd runs when $1 is "systemd".
fresh() {
  rm -rf "$NIX_CONF_DIR" "$HOME/.config" "$HOME/.local" "$T/daemon-up" "$T/guest-cache" "$T/vm" "$CALLS"/*
  : >"$GROUPS_DB"
  mkdir -p "$TESK_SETUP_ETC"
  echo "bob:100000:65536" >"$TESK_SETUP_ETC/subuid"
  echo "bob:100000:65536" >"$TESK_SETUP_ETC/subgid"
  rm -rf "$TESK_SETUP_SYSTEMD_DIR"
  [ "${1:-}" != systemd ] || mkdir -p "$TESK_SETUP_SYSTEMD_DIR"
  : >"$TESK_SETUP_KVM"
}
# setup [ARGS...]: runs the set-up; $RC, output in $T/out.
# Whether the Debian guest's recipe ran (it logs its runs, not as a stub).
built() { [ -s "$CALLS/build-image" ]; }
setup() {
  set +e
  "$SETUP" --prefix "$PREFIX" "$@" >"$T/out" 2>&1 </dev/null
  RC=$?
  set -e
}
out() { cat "$T/out"; }
expect_ok() { ((RC == 0)) || fail "$1: status $RC: $(out)"; }
# The set-up's last line is the guest's kernel line.
expect_kernel_line() {
  [ "$(grep -v '^==> Done' "$T/out" | tail -n 1)" = "Linux tesk-guest 6.1.0-50-amd64 #1 SMP x86_64 GNU/Linux" ] ||
    fail "$1: does not end with the guest's kernel line: $(out)"
}
# The settings lines, each once.
check_conf() {
  local line n
  for line in 'experimental-features = nix-command flakes' 'extra-system-features = kvm'; do
    n=$(grep -cxF "$line" "$NIX_CONF_DIR/nix.conf" || true)
    [ "$n" = 1 ] || fail "$1: '$line' is in nix.conf $n times: $(cat "$NIX_CONF_DIR/nix.conf")"
  done
}
