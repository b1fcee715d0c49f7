#!/bin/bash
# Permission bits of what tesk creates, under several file-creation masks:
# the directories made before a build or a start (and their missing parents),
# the seeded user flake, the workspace registry and the SSH port file. The
# data and state directories are 0700 and the state files 0600 whatever the
# mask, and the programs tesk starts there (qemu-img, QEMU, ssh) run with
# others masked out; everything else is 0755 or 0644 reduced by the mask. A
# state or data directory that others could read, and the files in it, are
# tightened by the next start; a link there and its target are not touched.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
# The build fails: the flake is seeded before nix runs, which is all we need.
stub nix 'echo "nix: build failed (stand-in)" >&2; exit 1'

# The default flake, found through the working directory.
WORK="$T/work"
mkdir -p "$WORK/flake/default-vm"
printf '{ outputs = _: { }; }\n' >"$WORK/flake/default-vm/flake.nix"
printf '{"nodes":{"root":{}},"root":"root","version":7}\n' >"$WORK/flake/default-vm/flake.lock"
chmod 0600 "$WORK/flake/default-vm/flake.nix"
chmod 0755 "$WORK/flake/default-vm/flake.lock"

# expect_mode WHAT PATH MODE
expect_mode() {
  [ -e "$2" ] || fail "$1: $2 does not exist"
  expect_eq "$1: mode of $2" "$(stat -c %a "$2")" "$3"
}

for mask in 022 077 027; do
  export HOME="$T/home-$mask"
  mkdir -p "$HOME"
  STATE="$HOME/.local/state/tesk" DATA="$HOME/.local/share/tesk"
  CACHE="$HOME/.cache/tesk" CONF="$HOME/.config/tesk"
  rm -f "$CALLS"/*
  dir_mode=$(printf '%o' $((0755 & ~0$mask)))
  file_mode=$(printf '%o' $((0644 & ~0$mask)))

  # rebuild creates the directories and seeds the user flake, then nix fails.
  (umask "$mask" && cd "$WORK" && run_tesk rebuild && declare -p RC ERR >"$T/result")
  . "$T/result"
  expect_eq "umask $mask: rebuild status" "$RC" 1
  expect_contains "umask $mask: rebuild seeded the flake" "$ERR" "[ERROR] "
  [ "$(calls nix)" -ge 1 ] || fail "umask $mask: nix never ran: $ERR"
  for d in "$DATA" "$STATE"; do expect_mode "umask $mask" "$d" 700; done
  for d in "$HOME/.local" "$HOME/.local/share" "$HOME/.local/state" \
    "$HOME/.cache" "$CACHE" "$HOME/.config" "$CONF" \
    "$CACHE/cargo-home" "$CACHE/cargo-target" "$CACHE/pnpm-store" "$CACHE/sccache" \
    "$CONF/flake"; do
    expect_mode "umask $mask" "$d" "$dir_mode"
  done
  expect_mode "umask $mask: copied flake.nix" "$CONF/flake/flake.nix" "$file_mode"
  expect_mode "umask $mask: copied flake.lock" "$CONF/flake/flake.lock" "$file_mode"
  cmp "$WORK/flake/default-vm/flake.nix" "$CONF/flake/flake.nix" || fail "umask $mask: flake.nix differs"

  # A start through run: a new registry and the port file.
  : >"$DATA/base.qcow2"
  P="$T/proj-$mask"
  mkdir -p "$P"
  (umask "$mask" && cd "$P" && PWD=$P run_tesk run true && declare -p RC ERR >"$T/result")
  . "$T/result"
  expect_eq "umask $mask: run status ($ERR)" "$RC" 0
  expect_mode "umask $mask: new registry" "$STATE/workspaces.json" 600
  expect_mode "umask $mask: port file" "$STATE/ssh.port" 600
  expect_eq "umask $mask: port file content" "$(cat "$STATE/ssh.port")" 2222
  # The mask qemu-img, QEMU and ssh were started with.
  for prog in qemu-img qemu-system-x86_64 sshpass; do
    m=$(sed -n 's/^umask=//p' "$CALLS/$prog.umask" | sort -u)
    expect_eq "umask $mask: $prog's mask" "$m" "$(printf '%04o' $((0$mask | 077)))"
  done

  # A registry the user made private keeps its bits when a new directory is
  # added to it.
  (umask "$mask" && run_tesk stop && declare -p RC ERR >"$T/result")
  . "$T/result"
  expect_eq "umask $mask: stop status ($ERR)" "$RC" 0
  chmod 0600 "$STATE/workspaces.json"
  Q="$T/second-$mask"
  mkdir -p "$Q"
  (umask "$mask" && cd "$Q" && PWD=$Q run_tesk run true && declare -p RC ERR >"$T/result")
  . "$T/result"
  expect_eq "umask $mask: second run status ($ERR)" "$RC" 0
  grep -q "\"host_path\": \"$Q\"" "$STATE/workspaces.json" \
    || fail "umask $mask: the registry was not rewritten with $Q"
  expect_mode "umask $mask: existing private registry" "$STATE/workspaces.json" 600
  (umask "$mask" && run_tesk stop)
done

# State left readable: a state and a data directory of mode 0755 with files
# of 0644 (and one of 0664) in them. The next start takes
# the group and others bits off each, and leaves a link and its target alone.
export HOME="$T/home-old"
STATE="$HOME/.local/state/tesk" DATA="$HOME/.local/share/tesk"
mkdir -p "$STATE" "$DATA" "$T/elsewhere"
chmod 0755 "$STATE" "$DATA"
for f in "$STATE/tesk-dev.qcow2" "$STATE/serial.log" "$STATE/egress.conf" "$DATA/base.qcow2"; do
  : >"$f"
  chmod 0644 "$f"
done
chmod 0664 "$STATE/serial.log"
: >"$T/elsewhere/target"
chmod 0644 "$T/elsewhere/target"
ln -s "$T/elsewhere/target" "$STATE/a-link"
P="$T/proj-old"
mkdir -p "$P"
(cd "$P" && PWD=$P run_tesk run true && declare -p RC ERR >"$T/result")
. "$T/result"
expect_eq "old layout: run status ($ERR)" "$RC" 0
expect_mode "old layout" "$STATE" 700
expect_mode "old layout" "$DATA" 700
for f in "$STATE/tesk-dev.qcow2" "$STATE/egress.conf" "$DATA/base.qcow2"; do
  expect_mode "old layout" "$f" 600
done
expect_mode "old layout" "$STATE/serial.log" 600
expect_mode "old layout: a link's target" "$T/elsewhere/target" 644
run_tesk stop
