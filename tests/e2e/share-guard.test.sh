#!/bin/bash
# What a guest can make on the host through its shares, on a real guest, as
# root and as the unprivileged test user, over 9p and over virtiofs (one boot
# each): set-uid and set-gid files (chmod 4755 and 2755, install -m 4755,
# open with O_CREAT and mode 04755), character and block devices, files of
# another owner (chown, chgrp, a file made by another guest user). Over
# virtiofs each is refused in the guest with "Operation not permitted"; over
# 9p the guest's modes and owners stay in extended attributes. Either way
# the host shows no set-id file, no device and no file of another owner,
# while git, a build, ordinary modes, symbolic links and renames work.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib

# As root: the root account's turn here, then the test user's.
if ((EUID == 0)) && [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]]; then
  TESK_GUEST_KEEP_ROOT=1 bash "$0" "$@" || exit $?
  tesk_guest_ensure_subids "${TESK_GUEST_USER:-tesk-e2e}"
  tesk_guest_as_user "$0" "$@"
fi
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

kinds="9p"
if [[ -x /usr/lib/qemu/virtiofsd || -x /usr/libexec/virtiofsd ]] || command -v virtiofsd >/dev/null; then
  kinds+=" virtiofs"
else
  printf 'NOTE: virtiofsd is not installed (Debian: qemu-system-common): 9p only\n' >&2
fi
uid=$(id -u)
gid=$(id -g)
cfg="$HOME/.config/tesk/tesk.toml"
mkdir -p "$HOME/.config/tesk"
base_cfg=$(cat "$cfg" 2>/dev/null || true)

# The attempts, each on a line of its own: "NAME: made" or "NAME: refused:
# MESSAGE". Another guest user (uid 4242) writes in a directory open to all.
attempts='
try() { local n=$1; shift; if "$@" 2>/tmp/err; then echo "$n: made"; else echo "$n: refused: $(tr "\n" " " </tmp/err)"; fi; }
cp /bin/sh sh-copy && mkdir -m 1777 pub || exit 1
try chmod-4755 chmod 4755 sh-copy
try chmod-2755 chmod 2755 sh-copy
try install-4755 install -m 4755 /bin/sh installed
try open-creat-4755 python3 -c "import os; os.open(\"opened\", os.O_CREAT | os.O_WRONLY, 0o4755)"
try mknod-char mknod chardev c 1 3
try mknod-block mknod blockdev b 254 0
try chown-uid chown 4242 sh-copy
try chgrp-gid chgrp 4242 sh-copy
try other-user python3 -c "import os; os.setgid(4242); os.setuid(4242); open(\"pub/by-4242\", \"w\")"
'
names="chmod-4755 chmod-2755 install-4755 open-creat-4755 mknod-char mknod-block chown-uid chgrp-gid other-user"

# Ordinary work: a repository, a build, modes, a link and a rename.
ordinary='
set -e
git init -q repo && cd repo
printf "int main(void) { return 0; }\n" >m.c
printf "m: m.c\n\tcc -o m m.c\n" >Makefile
make -s && ./m
chmod 755 Makefile && chmod 644 m.c
(umask 077 && : >private)
ln -s m.c link && mv link link2 && cat link2 >/dev/null
git add . && git -c user.name=t -c user.email=t@t commit -qm one
echo ORDINARY-OK
'

for kind in $kinds; do
  tesk stop >/dev/null 2>&1
  if [[ -n "$base_cfg" ]]; then
    printf '%s\nshare = "%s"\n' "$base_cfg" "$kind" >"$cfg"
  else
    printf '[vm]\nshare = "%s"\n' "$kind" >"$cfg"
  fi
  P="$HOME/$kind"
  mkdir -p "$P"
  cd "$P" || fail "cd $P"
  out=$(tesk_retry_boot "$HOME/err" tesk run "$attempts") || fail "$kind: the attempts: $out $(cat "$HOME/err")"
  [[ "$(cat "$HOME/err")" != *"[WARN]"* ]] || fail "$kind: start warned: $(cat "$HOME/err")"
  printf '%s (uid %s):\n%s\n' "$kind" "$uid" "$out"
  if [[ "$kind" == virtiofs ]]; then
    [[ "$(tesk run 'mount | grep -c " on $PWD type virtiofs"')" == 1 ]] || fail "the workspace is not a virtiofs mount"
    for n in $names; do
      grep -q "^$n: refused: .*\(Operation not permitted\|Errno 1\]\)" <<<"$out" \
        || fail "virtiofs: $n was not refused with EPERM: $(grep "^$n:" <<<"$out")"
    done
  else
    [[ "$(grep -c ': made$' <<<"$out")" == 9 ]] || fail "9p: the guest's attempts did not all succeed in the guest: $out"
  fi

  out=$(tesk run "$ordinary" 2>&1) || fail "$kind: ordinary work: $out"
  [[ "$out" == *ORDINARY-OK* ]] || fail "$kind: ordinary work: $out"
  [[ "$(git -C "$P/repo" log --oneline | wc -l)" == 1 ]] || fail "$kind: the host does not see the guest's commit"
  if [[ "$kind" == virtiofs ]]; then
    modes=$(cd "$P/repo" && stat -c '%n %a' Makefile m.c private m | tr '\n' ' ')
    [[ "$modes" == "Makefile 755 m.c 644 private 600 m 755 " ]] || fail "virtiofs: modes on the host: $modes"
    [[ "$(readlink "$P/repo/link2")" == m.c ]] || fail "virtiofs: the link on the host"
  fi

  # The host: nothing set-id, no device, nothing another account owns.
  bad=$(find "$P" \( -perm /6000 -o -type b -o -type c -o ! -uid "$uid" -o ! -gid "$gid" \) -printf '%M %u:%g %p\n')
  [[ -z "$bad" ]] || fail "$kind: on the host: $bad"
done
echo "PASS share-guard (uid $uid: $kinds)"
