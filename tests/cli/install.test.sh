#!/bin/bash
# cmake --install lays out bin/tesk, libexec/tesk/tesk-share-guard (which
# the installed tesk finds for its virtiofs daemons), the default flake with
# its guest contract and the Debian guest recipe two levels above it and
# the completion scripts where bash, zsh and fish look, and the manual pages
# where man looks; the installed tesk seeds the user flake from its own share
# directory.
source "$(dirname "$0")/lib.sh"

build=$(cd "$(dirname "$TESK_BIN")/../.." && pwd)
[ -f "$build/CMakeCache.txt" ] && [ "$build/cmd/tesk/tesk" -ef "$TESK_BIN" ] ||
  skip "$TESK_BIN does not lie in a CMake build directory"

prefix="$T/prefix"
cmake --install "$build" --prefix "$prefix" >"$T/install.log" 2>&1 || fail "install failed: $(cat "$T/install.log")"

expect_eq "installed files" "$(cd "$prefix" && find . -type f -o -type l | sort)" "./bin/tesk
./libexec/tesk/tesk-share-guard
./share/bash-completion/completions/tesk
./share/fish/vendor_completions.d/tesk.fish
./share/man/man1/tesk.1
./share/man/man5/tesk.toml.5
./share/tesk/debian-guest/build-image.sh
./share/tesk/default-vm/flake.nix
./share/tesk/default-vm/guest/egress.sh
./share/tesk/default-vm/guest/host-key.sh
./share/tesk/default-vm/guest/login-key.sh
./share/tesk/default-vm/guest/shares
./share/tesk/default-vm/guest/virtiofs-caches.sh
./share/zsh/vendor-completions/_tesk"
[ -x "$prefix/bin/tesk" ] || fail "bin/tesk is not executable"
[ -x "$prefix/libexec/tesk/tesk-share-guard" ] || fail "the share guard is not executable"
[ -x "$prefix/share/tesk/debian-guest/build-image.sh" ] || fail "the Debian guest recipe is not executable"
cmp "$prefix/share/tesk/default-vm/flake.nix" "$TESK_SOURCE_DIR/share/tesk/default-vm/flake.nix" ||
  fail "the installed flake differs from the source"
diff -r "$prefix/share/tesk/default-vm/guest" "$TESK_SOURCE_DIR/share/tesk/default-vm/guest" ||
  fail "the installed guest contract differs from the source"
# The installed Debian recipe finds the contract beside the installed flake.
mkdir "$T/guest-root"
"$prefix/share/tesk/debian-guest/build-image.sh" --install-contract "$T/guest-root" 2>"$T/contract.err" ||
  fail "the installed recipe cannot write the guest contract: $(cat "$T/contract.err")"
cmp "$prefix/share/tesk/default-vm/guest/shares" "$T/guest-root/etc/tesk/shares" ||
  fail "the installed recipe wrote another shares table"
for pair in bash:share/bash-completion/completions/tesk zsh:share/zsh/vendor-completions/_tesk \
            fish:share/fish/vendor_completions.d/tesk.fish; do
  shell=${pair%%:*} file=${pair#*:}
  [ -s "$prefix/$file" ] || fail "$file is empty"
  "$TESK_BIN" completion "$shell" >"$T/expected" || fail "tesk completion $shell failed"
  cmp "$T/expected" "$prefix/$file" || fail "$file is not the output of tesk completion $shell"
done

for page in man1/tesk.1 man5/tesk.toml.5; do
  cmp "$build/man/${page#*/}" "$prefix/share/man/$page" || fail "share/man/$page is not the built page"
done
if command -v man >/dev/null; then
  expect_eq "man -w tesk.toml" "$(MANPATH="$prefix/share/man" man -w tesk.toml)" \
    "$prefix/share/man/man5/tesk.toml.5"
fi

# The installed tesk takes the installed flake, not one in the working directory.
mkdir -p "$T/wd/flake/default-vm"
echo decoy >"$T/wd/flake/default-vm/flake.nix"
stub nix 'exit 3'
(cd "$T/wd" && "$prefix/bin/tesk" rebuild >"$T/out" 2>"$T/err" </dev/null) && fail "rebuild succeeded"
expect_contains "rebuild stops at nix" "$(cat "$T/err")" "Failed to build disk image: exit status 3"
cmp "$prefix/share/tesk/default-vm/flake.nix" "$CONF/flake/flake.nix" || fail "not seeded from the installed flake"
diff -r "$prefix/share/tesk/default-vm/guest" "$CONF/flake/guest" ||
  fail "the user flake was not seeded with the installed guest contract"

# The installed guard runs a program under its filter.
expect_eq "installed guard" "$("$prefix/libexec/tesk/tesk-share-guard" /bin/sh -c 'grep "^Seccomp:" /proc/self/status')" \
  "Seccomp:	2"
