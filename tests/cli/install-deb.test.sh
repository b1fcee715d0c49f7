#!/bin/bash
# cpack makes tesk_<version>_<arch>.deb whose Depends name the programs tesk
# runs, and holds the share guard in /usr/libexec/tesk and the manual pages;
# unpacked (not installed), its tesk finds the packaged default flake.
source "$(dirname "$0")/lib.sh"

build=$(cd "$(dirname "$TESK_BIN")/../.." && pwd)
[ -f "$build/CPackConfig.cmake" ] && [ "$build/cmd/tesk/tesk" -ef "$TESK_BIN" ] ||
  skip "$TESK_BIN does not lie in a CMake build directory with CPack"
for p in cpack dpkg-deb dpkg-shlibdeps fakeroot; do
  command -v $p >/dev/null || skip "$p is not installed"
done

cpack -G DEB -B "$T/pkg" --config "$build/CPackConfig.cmake" >"$T/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$T/cpack.log")"
debs=("$T/pkg"/tesk_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tesk_*.deb, found: $(ls "$T/pkg")"
deb=${debs[0]}
expect_eq "package name" "$(dpkg-deb -f "$deb" Package)" tesk

depends=$(dpkg-deb -f "$deb" Depends)
for p in qemu-system-x86 qemu-utils openssh-client sshpass netcat-openbsd nix-bin; do
  tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qx "$p" || fail "Depends lacks $p: $depends"
done
# A dynamically linked tesk needs its shared libraries' packages, which
# dpkg-shlibdeps adds; the default static build needs none.
if ldd "$TESK_BIN" 2>/dev/null | grep -q 'libstdc++'; then
  tr ',' '\n' <<<"$depends" | grep -q 'libstdc++6' || fail "Depends lacks the C++ runtime: $depends"
fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/tesk ./usr/libexec/tesk/tesk-share-guard ./usr/share/tesk/default-vm/flake.nix ./usr/share/tesk/debian-guest/build-image.sh \
         ./usr/share/tesk/default-vm/guest/shares ./usr/share/tesk/default-vm/guest/login-key.sh \
         ./usr/share/bash-completion/completions/tesk ./usr/share/zsh/vendor-completions/_tesk \
         ./usr/share/fish/vendor_completions.d/tesk.fish ./usr/share/man/man1/tesk.1 \
         ./usr/share/man/man5/tesk.toml.5; do
  grep -qx -- "$f" <<<"$contents" || fail "the package lacks $f"
done

dpkg-deb -x "$deb" "$T/root"
stub nix 'exit 3'
(cd "$T" && "$T/root/usr/bin/tesk" rebuild >"$T/out" 2>"$T/err" </dev/null) && fail "rebuild succeeded"
cmp "$T/root/usr/share/tesk/default-vm/flake.nix" "$CONF/flake/flake.nix" ||
  fail "the packaged tesk did not seed from its own flake"
diff -r "$T/root/usr/share/tesk/default-vm/guest" "$CONF/flake/guest" ||
  fail "the packaged tesk did not seed the guest contract"
