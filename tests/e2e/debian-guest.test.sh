#!/bin/bash
# The Debian guest keeps the default guest's contract for a first project:
# the cache shares mounted at the default guest's paths with its options and
# their variables set, git trusting every directory, git, make, a C and C++
# compiler that build a program, curl with CA certificates, python3, room on
# the root disk; and a package apt installs stays in the overlay across a
# stop and a start (where the guest reaches the Debian mirror).
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

P="$HOME/project"
mkdir -p "$P"
cd "$P" || fail "cd"
printf '#include <iostream>\nint main() { std::cout << "built in the guest\\n"; }\n' >hello.cc
printf 'hello: hello.cc\n\tg++ -o hello hello.cc\n' >Makefile
# The first run registers the project and boots (once more if the boot hung
# under TCG).
for attempt in 1 2; do
  tesk run true >/dev/null 2>"$HOME/err" && break
  grep -q 'SSH not available' "$HOME/err" && ((attempt == 1)) || fail "first run: $(cat "$HOME/err")"
  sleep 3  # the killed QEMU lets go of the overlay
done

# The cache shares: tag, place and options.
mounts=$(tesk run 'grep " 9p " /proc/mounts') || fail "no mounts: $mounts"
for m in "cargo_home /root/.cargo" "cargo_target /var/cache/cargo-target" \
  "pnpm_store /root/.local/share/pnpm/store" "sccache /root/.cache/sccache"; do
  line=$(grep "^$m 9p " <<<"$mounts") || fail "$m is not mounted: $mounts"
  [[ "$line" == *loose* && "$line" == *trans=virtio* ]] || fail "$m mounted with other options: $line"
done
vars=$(tesk run 'echo "$CARGO_HOME $CARGO_TARGET_DIR $SCCACHE_DIR $npm_config_store_dir"')
[[ "${vars##*$'\n'}" == "/root/.cargo /var/cache/cargo-target /root/.cache/sccache /root/.local/share/pnpm/store" ]] ||
  fail "cache variables: $vars"
# A file the guest puts into a cache is in the host's cache directory, once
# written back (cache=loose keeps it in the guest's page cache until then).
tesk run 'echo cached >/root/.cargo/from-guest && sync' >/dev/null || fail "cannot write the cargo cache"
[[ "$(cat "$HOME/.cache/tesk/cargo-home/from-guest" 2>/dev/null)" == cached ]] ||
  fail "the cargo cache share is not the host's: $(ls -la "$HOME/.cache/tesk" 2>&1)"

# The tools: make and g++ build in the workspace (host-owned files: git must
# trust them too), curl knows the CA certificates, python3 runs.
out=$(tesk run 'make -s hello && ./hello && git init -q . && git status --short Makefile && python3 -c "print(6 * 7)" && curl --version >/dev/null && ls /etc/ssl/certs/ca-certificates.crt && df -k / | awk "NR == 2 { print (\$4 > 8000000 ? \"room\" : \"full\") }"' 2>&1) ||
  fail "tools: $out"
[[ "$out" == *"built in the guest"*"?? Makefile"*"42"*"/etc/ssl/certs/ca-certificates.crt"*"room"* ]] || fail "tools printed: $out"

# apt installs a package that stays in the overlay, where the guest reaches
# the mirror.
if tesk run 'apt-get update -q >/tmp/apt.log 2>&1' >/dev/null 2>&1; then
  tesk run 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q hello >/dev/null 2>&1' >/dev/null ||
    fail "apt-get install failed"
  tesk stop >/dev/null || fail "stop failed"
  tesk_start_retry >/dev/null || fail "start after stop failed"
  out=$(tesk run hello) || fail "hello is gone after a stop and a start: $out"
  [[ "${out##*$'\n'}" == "Hello, world!" ]] || fail "hello printed: $out"
else
  echo "NOTE: the guest does not reach the Debian mirror; apt not tried: $(tesk run 'tail -n 3 /tmp/apt.log' 2>&1)" >&2
fi
tesk stop >/dev/null || fail "final stop failed"
echo "PASS debian-guest"
