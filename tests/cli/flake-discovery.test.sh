#!/bin/bash
# Where the default flake is found: two levels above the real executable
# (symbolic links resolved) under share/tesk/default-vm, else flake/default-vm
# and ../flake/default-vm in the working directory, else
# $HOME/projects/tesk/flake/default-vm. Copies of the built binary in temporary
# trees show each rule; which flake was taken shows in the seeded user flake.
source "$(dirname "$0")/lib.sh"

stub nix 'exit 3'   # stop each rebuild right after seeding

# flake DIR TEXT: a default flake whose flake.nix holds TEXT.
flake() { mkdir -p "$1" && printf '%s\n' "$2" >"$1/flake.nix"; }
tree() { mkdir -p "$1/bin" && cp "$TESK_BIN" "$1/bin/tesk"; }

# seeded_from BIN DIR: runs BIN rebuild in DIR with a fresh user flake and
# prints the text of the flake it was seeded from.
seeded_from() {
  local bin=$1 dir=$2
  rm -rf "$HOME/.config"
  (cd "$dir" && "$bin" rebuild >"$T/out" 2>"$T/err" </dev/null) || true
  expect_contains "rebuild ran nix" "$(cat "$T/err")" "Failed to build disk image: exit status 3"
  cat "$HOME/.config/tesk/flake/flake.nix"
}

# Installed tree: wins whatever the working directory holds.
tree "$T/opt/x"
flake "$T/opt/x/share/tesk/default-vm" installed
mkdir -p "$T/cwd/a/b"
flake "$T/cwd/a/b/flake/default-vm" relative-1
flake "$T/cwd/a/flake/default-vm" relative-2
flake "$HOME/projects/tesk/flake/default-vm" home
expect_eq "installed tree" "$(seeded_from "$T/opt/x/bin/tesk" "$T/cwd/a/b")" installed

# Started through a symbolic link: looked for above the link's target only.
mkdir -p "$T/link/bin"
ln -s "$T/opt/x/bin/tesk" "$T/link/bin/tesk"
flake "$T/link/share/tesk/default-vm" beside-the-link
expect_eq "symlink to the executable" "$(seeded_from "$T/link/bin/tesk" "$T/cwd/a/b")" installed

# No installed flake (a directory without flake.nix does not count): both
# relative candidates qualify, and the first wins.
tree "$T/bare"
mkdir -p "$T/bare/share/tesk/default-vm"
echo '{}' >"$T/bare/share/tesk/default-vm/flake.lock"
expect_eq "both relative" "$(seeded_from "$T/bare/bin/tesk" "$T/cwd/a/b")" relative-1
# A dangling flake.nix link does not count either: the second one is next.
rm "$T/cwd/a/b/flake/default-vm/flake.nix"
ln -s missing.nix "$T/cwd/a/b/flake/default-vm/flake.nix"
expect_eq "parent's flake" "$(seeded_from "$T/bare/bin/tesk" "$T/cwd/a/b")" relative-2
# A flake.nix that is a link to a file counts.
ln -s "$T/opt/x/share/tesk/default-vm/flake.nix" "$T/cwd/a/flake/default-vm/linked"
rm "$T/cwd/a/flake/default-vm/flake.nix"
mv "$T/cwd/a/flake/default-vm/linked" "$T/cwd/a/flake/default-vm/flake.nix"
expect_eq "linked flake.nix" "$(seeded_from "$T/bare/bin/tesk" "$T/cwd/a/b")" installed
# Neither relative one: the clone under HOME.
expect_eq "home clone" "$(seeded_from "$T/bare/bin/tesk" "$T/cwd")" home

# HOME empty: that candidate is relative to the working directory, and so are
# the tool's own directories.
flake "$T/cwd/projects/tesk/flake/default-vm" home-relative
(cd "$T/cwd" && HOME= "$T/bare/bin/tesk" rebuild >"$T/out" 2>"$T/err" </dev/null) || true
expect_eq "empty HOME" "$(cat "$T/cwd/.config/tesk/flake/flake.nix")" home-relative

# Nothing anywhere.
rm -rf "$HOME/projects"
rm -rf "$HOME/.config"
(cd "$T/cwd" && "$T/bare/bin/tesk" rebuild >"$T/out" 2>"$T/err" </dev/null) && fail "rebuild succeeded"
expect_eq "no default flake" "$(cat "$T/err")" \
  "[ERROR] Failed to ensure user flake: default flake not found - please copy a flake to $HOME/.config/tesk/flake"

# Discovery prints nothing, whatever the command.
(cd "$T/cwd/a/b" && "$T/opt/x/bin/tesk" --version >"$T/out" 2>"$T/err")
expect_eq "version output" "$(cat "$T/out")" "$("$TESK_BIN" --version)"
expect_eq "version stderr" "$(cat "$T/err")" ""
