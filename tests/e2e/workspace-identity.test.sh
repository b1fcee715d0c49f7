#!/bin/bash
# On a real guest, as an unprivileged user: a workspace directory replaced
# while the VM runs (moved away and a new one made, or deleted and made again
# as a re-clone does) is refused by run and ssh with the advice to restart,
# and nothing is run in the old directory, which QEMU still shares; the old
# one moved back, or a restart, makes it work again. Two directories whose
# 8-digit hashes agree (a real pair, found here): the second is refused,
# naming both, and never runs in the first one's files.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
command -v python3 >/dev/null || tesk_guest_skip "python3 is not installed; it finds the colliding pair"

P="$HOME/repo"
mkdir -p "$P"
echo v1 >"$P/ver"
read -r A B HASH < <(python3 - "$HOME/c" <<'PY'
import hashlib, sys
seen = {}
i = 0
while True:
    h = hashlib.sha256(f"{sys.argv[1]}/{i}".encode()).hexdigest()[:8]
    if h in seen:
        print(f"{sys.argv[1]}/{seen[h]}", f"{sys.argv[1]}/{i}", h)
        break
    seen[h] = i
    i += 1
PY
)
mkdir -p "$A" "$B"
echo "files of A" >"$A/f"
echo "files of B" >"$B/f"

# at DIR CMD...: tesk in DIR, as a shell that has changed into it; output in
# $out, standard error in $err, status in $rc.
at() {
  local dir=$1
  shift
  out=$(cd "$dir" && PWD=$dir tesk "$@" 2>"$HOME/err")
  rc=$?
  err=$(cat "$HOME/err")
}

# The first run boots the VM (once more if the boot hung under TCG).
rc=0
out=$(cd "$P" && PWD=$P tesk_retry_boot "$HOME/err" tesk run cat ver) || rc=$?
err=$(cat "$HOME/err")
((rc == 0)) && [[ "$out" == *v1 ]] || fail "first run: status $rc: $out $err"

# The pair: the first is registered after the boot (restart advised), the
# second is refused outright, naming both.
at "$A" run cat f
[[ $rc == 1 && "$err" == "[ERROR] Directory $A was registered after the VM started; run 'tesk stop' then 'tesk start' to share it (with share = \"virtiofs\" in the vm table of tesk.toml, new directories are shared at once)" ]] \
  || fail "first of the pair while running: status $rc: $err"
collides="[ERROR] failed to register $B: its hash $HASH is already that of the workspace $A; reach this directory through another path (a symbolic link) to register it"
at "$B" run cat f
[[ $rc == 1 && "$err" == "$collides" && -z "$out" ]] || fail "second of the pair: status $rc: $out $err"
tesk stop >/dev/null || fail "stop"
tesk_start_retry >/dev/null || fail "start"
at "$A" run cat f
[[ $rc == 0 && "$out" == "files of A" ]] || fail "first of the pair after the restart: status $rc: $out $err"
at "$B" run cat f
[[ $rc == 1 && "$err" == "$collides" && -z "$out" ]] || fail "second of the pair after the restart: status $rc: $out $err"

# The workspace moved away and a new directory made in its place.
replaced="[ERROR] Directory $P was replaced after the VM started, which still shares the directory that was there at its boot; run 'tesk stop' then 'tesk start' to share this one"
ssh_replaced="[ERROR] Workspace $P was replaced after the VM started, which still shares the directory that was there at its boot; run 'tesk stop' then 'tesk start' to share the new one"
# refused WHAT: run and ssh refuse, and nothing was written anywhere.
refused() {
  at "$P" run 'cat ver; echo out > result'
  [[ $rc == 1 && "$err" == "$replaced" && -z "$out" ]] || fail "$1: run: status $rc: $out $err"
  at "$P" ssh -c 'echo alive'
  [[ $rc == 1 && "$err" == "$ssh_replaced" && -z "$out" ]] || fail "$1: ssh: status $rc: $out $err"
  [[ ! -e "$HOME/repo-old/result" && ! -e "$P/result" ]] || fail "$1: the command ran"
}
mv "$P" "$HOME/repo-old"
mkdir "$P"
echo v2 >"$P/ver"
refused "moved away, new directory"
# Deleted and cloned again: QEMU keeps the shared directory open, so the new
# one cannot take its inode number.
rm -rf "$P"
mkdir "$P"
echo v3 >"$P/ver"
refused "deleted, made again"
# The old directory moved back is the shared one.
rm -rf "$P"
mv "$HOME/repo-old" "$P"
at "$P" run cat ver
[[ $rc == 0 && "$out" == v1 ]] || fail "moved back: status $rc: $out $err"

# Replaced once more, then the restart the error asks for: the guest sees
# the new directory.
mv "$P" "$HOME/repo-old"
mkdir "$P"
echo v2 >"$P/ver"
refused "moved away again"
tesk stop >/dev/null || fail "second stop"
tesk_start_retry >/dev/null || fail "second start"
at "$P" run 'cat ver; echo out > result'
[[ $rc == 0 && "$out" == v2 ]] || fail "after the restart: status $rc: $out $err"
[[ -f "$P/result" && ! -e "$HOME/repo-old/result" ]] || fail "after the restart: result in the wrong directory"
at "$P" ssh -c 'echo alive'
[[ $rc == 0 && "$out" == alive ]] || fail "ssh after the restart: status $rc: $out $err"
tesk stop >/dev/null || fail "final stop"
echo "PASS workspace-identity"
