#!/bin/bash
# State files are never followed through symbolic links when they are
# created or truncated: a link at the serial log or the PID file (which QEMU
# opens) is replaced before the launch, and a link at the port file or a
# lock file, dangling or not, is replaced by a regular file; the targets stay
# as they were, and nothing is created where a dangling link points.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
mkdir -p "$CONF"
printf '[vm]\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
# QEMU opens its serial log and PID file for writing, following links, and
# truncates them; the stand-in does that before it goes on as usual.
mv "$STUBS/qemu-system-x86_64" "$STUBS/qemu-stand-in"
cat >"$STUBS/qemu-system-x86_64" <<'SH'
#!/bin/bash
prev=""
for a in "$@"; do
  case "$prev" in
    -serial) printf 'console output\n' >"${a#file:}" ;;
    -pidfile) : >"$a" ;;
  esac
  prev=$a
done
exec qemu-stand-in "$@"
SH
chmod +x "$STUBS/qemu-system-x86_64"

V="$T/victims"
mkdir -p "$V" "$STATE"
for f in serial pid port; do printf 'precious %s\n' "$f" >"$V/$f"; done
ln -s "$V/serial" "$STATE/serial.log"
ln -s "$V/pid" "$STATE/vm.pid"
ln -s "$V/port" "$STATE/ssh.port"
for f in vm.lock boot.lock workspaces.lock; do ln -s "$T/nowhere/$f" "$STATE/$f"; done
mkdir -p "$T/nowhere"

P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD
run_tesk run true
[ "$RC" = 0 ] || fail "run: $ERR"
for f in serial pid port; do expect_eq "the $f link's target" "$(cat "$V/$f")" "precious $f"; done
for f in serial.log vm.pid ssh.port vm.lock boot.lock workspaces.lock; do
  [ -f "$STATE/$f" ] && [ ! -L "$STATE/$f" ] || fail "$f is not a regular file"
done
expect_eq "the serial log" "$(cat "$STATE/serial.log")" "console output"
expect_eq "nothing made where dangling links pointed" "$(ls -A "$T/nowhere")" ""

# A dangling lock link met by stop, and a lock link to a file.
rm "$STATE/vm.lock"
ln -s "$T/nowhere/vm.lock" "$STATE/vm.lock"
run_tesk stop
expect_eq "stop: status ($ERR)" "$RC" 0
[ ! -e "$T/nowhere/vm.lock" ] || fail "stop created the dangling link's target"
[ -f "$STATE/vm.lock" ] && [ ! -L "$STATE/vm.lock" ] || fail "stop: vm.lock is not a regular file"
rm "$STATE/boot.lock"
ln -s "$V/serial" "$STATE/boot.lock"
run_tesk start
expect_eq "start: status ($ERR)" "$RC" 0
[ ! -L "$STATE/boot.lock" ] || fail "start: boot.lock is still a link"
expect_eq "start: the lock link's target" "$(cat "$V/serial")" "precious serial"
run_tesk stop
