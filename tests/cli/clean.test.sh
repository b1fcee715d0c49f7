#!/bin/bash
# clean through a pipe: the prompt, the reply rule (first word of the line;
# only y or Y confirms), stopping a running VM only after a confirming reply,
# and what is deleted.
source "$(dirname "$0")/lib.sh"
stub sshpass 'exit 255'

prompt() {
  printf '%s\n' "[WARN] This will delete ALL TESK data" \
    "  - Data directory:  $1" "  - State directory: $2" "  - Cache directory: $3" \
    "  - Config directory: $4" "" "[WARN] This operation CANNOT be undone!" ""
  printf 'Are you absolutely sure? [y/N] '
}
PROMPT=$(prompt "$DATA" "$STATE" "$CACHE" "$CONF"; printf x)
PROMPT=${PROMPT%x}
DONE="[INFO] TESK cleaned successfully!

All TESK data has been removed from your system.
Next run of 'tesk start' will initialize everything from scratch.

"
ALL_DELETED="[INFO] Removing TESK data directories...
[INFO]   - Deleting: $DATA
[INFO]   - Deleting: $STATE
[INFO]   - Deleting: $CACHE
[INFO]   - Deleting: $CONF
$DONE"

populate() {
  mkdir -p "$DATA" "$STATE" "$CACHE/cargo-home/registry" "$CONF/flake" "$HOME/.config/opencode"
  echo img >"$DATA/base.qcow2"
  echo '{}' >"$STATE/workspaces.json"
  echo c >"$CACHE/cargo-home/registry/x"
  echo f >"$CONF/flake/flake.nix"
  echo o >"$HOME/.config/opencode/config.json"
  echo other >"$HOME/.local/share/other-app"
}
nothing_deleted() {
  for d in "$DATA/base.qcow2" "$STATE/workspaces.json" "$CACHE/cargo-home/registry/x" "$CONF/flake/flake.nix"; do
    [ -f "$d" ] || fail "$1: $d was deleted"
  done
}
outside_kept() {
  [ -f "$HOME/.config/opencode/config.json" ] || fail "$1: the host's opencode config was deleted"
  [ -f "$HOME/.local/share/other-app" ] || fail "$1: a file beside the data directory was deleted"
}

# Replies that cancel: nothing is deleted, status 0, and (no terminal) the
# message continues on the prompt's line.
cancel=("yes\n" "n\n" "N\n" "\n" "   \n" "" "yy\n" "ye s\n" "n\ny\n" "-y\n" "Yes\n")
for reply in "${cancel[@]}"; do
  populate
  run_tesk_piped "$(printf -- "$reply")" clean
  expect_eq "reply '$reply': status" "$RC" 0
  expect_eq "reply '$reply': stdout" "$OUT" "$PROMPT[INFO] Clean cancelled
"
  expect_eq "reply '$reply': stderr" "$ERR" ""
  nothing_deleted "reply '$reply'"
done

# Replies that confirm.
confirm=("y\n" "Y\n" " Y extra\n" "\t y\tmore words\n" "y" "y \n")
for reply in "${confirm[@]}"; do
  populate
  run_tesk_piped "$(printf -- "$reply")" clean
  expect_eq "reply '$reply': status" "$RC" 0
  expect_eq "reply '$reply': stdout" "$OUT" "$PROMPT$ALL_DELETED"
  expect_eq "reply '$reply': stderr" "$ERR" ""
  for d in "$DATA" "$STATE" "$CACHE" "$CONF"; do [ ! -e "$d" ] || fail "reply '$reply': $d is still there"; done
  outside_kept "reply '$reply'"
done

# An endless input: clean reads a bounded part of the first line, finds no
# "y" and cancels, instead of reading for ever.
populate
set +e
timeout 20 "$TESK_BIN" clean </dev/zero >"$T/stdout" 2>"$T/stderr"
RC=$?
set -e
_read_outputs
expect_eq "endless input: status" "$RC" 0
expect_eq "endless input: stdout" "$OUT" "$PROMPT[INFO] Clean cancelled
"
nothing_deleted "endless input"

# A long line: its first word still decides.
populate
run_tesk_piped "y$(printf '%*s' 10000 '')"$'\n' clean
expect_eq "long line: status" "$RC" 0
expect_eq "long line: stdout" "$OUT" "$PROMPT$ALL_DELETED"
for d in "$DATA" "$STATE" "$CACHE" "$CONF"; do [ ! -e "$d" ] || fail "long line: $d is still there"; done

# A tree deeper than PATH_MAX in the cache, built with relative steps, with
# links at its bottom to a file and a directory outside: removed like any
# other, the link targets kept.
populate
(
  cd "$CACHE"
  name=$(printf 'd%.0s' {1..100})
  for _ in $(seq 60); do mkdir "$name" && cd "$name"; done
  ln -s "$HOME/.local/share/other-app" to-file
  ln -s "$HOME/.config/opencode" to-dir
)
run_tesk_piped $'y\n' clean
expect_eq "deep tree: status" "$RC" 0
expect_eq "deep tree: stderr" "$ERR" ""
expect_eq "deep tree: stdout" "$OUT" "$PROMPT$ALL_DELETED"
[ ! -e "$CACHE" ] || fail "deep tree: the cache directory is still there"
outside_kept "deep tree"

# Only the reply's line is read: what follows stays for the next reader.
populate
rest=$(printf 'n\nnext line\n' | { "$TESK_BIN" clean >/dev/null 2>&1; cat; })
expect_eq "unread rest" "$rest" "next line"

# A running VM: a cancelled clean leaves it alone; a confirmed one stops it
# first, and afterwards status reports it stopped.
populate
start_fake_vm 'ls "'"$DATA"'" >"'"$T"'/at-stop"'
run_tesk_piped $'n\n' clean
expect_eq "running, cancelled" "$OUT" "$PROMPT[INFO] Clean cancelled
"
fake_vm_alive || fail "a cancelled clean stopped the VM"
run_tesk_piped $'y\n' clean
expect_eq "running, confirmed: status" "$RC" 0
expect_eq "running, confirmed" "$OUT" "$PROMPT[INFO] Stopping VM...
$ALL_DELETED"
! fake_vm_alive || fail "the VM still runs"
expect_eq "data was there when the VM stopped" "$(cat "$T/at-stop")" base.qcow2
run_tesk status
expect_eq "status after clean: exit" "$RC" 0
expect_contains "status after clean" "$OUT" "VM Status: Stopped"

# Only some of the directories exist: lines for those alone.
mkdir -p "$DATA" "$CONF"
run_tesk_piped $'y\n' clean
expect_eq "partial" "$OUT" "$PROMPT[INFO] Removing TESK data directories...
[INFO]   - Deleting: $DATA
[INFO]   - Deleting: $CONF
$DONE"

# Data and state in one directory: deleted once, under the first label.
export XDG_DATA_HOME="$T/xdg" XDG_STATE_HOME="$T/xdg"
mkdir -p "$T/xdg/tesk" "$CACHE"
echo x >"$T/xdg/tesk/base.qcow2"
echo y >"$T/xdg/other"
run_tesk_piped $'Y\n' clean
expect_eq "shared dir" "$OUT" "$(prompt "$T/xdg/tesk" "$T/xdg/tesk" "$CACHE" "$CONF")[INFO] Removing TESK data directories...
[INFO]   - Deleting: $T/xdg/tesk
[INFO]   - Deleting: $CACHE
$DONE"
[ ! -e "$T/xdg/tesk" ] || fail "the shared directory is still there"
[ -f "$T/xdg/other" ] || fail "the XDG base directory's other content was deleted"

# A directory that cannot be removed entirely (an immutable file in it): the
# error names its label; earlier directories are gone, later ones untouched.
unset XDG_DATA_HOME XDG_STATE_HOME
mkdir -p "$DATA" "$STATE" "$CACHE/sub" "$CONF"
echo x >"$CACHE/sub/pinned"
if command -v chattr >/dev/null && chattr +i "$CACHE/sub/pinned" 2>/dev/null; then
  on_exit "chattr -i '$CACHE/sub/pinned'"
  run_tesk_piped $'y\n' clean
  expect_eq "removal failure: status" "$RC" 1
  expect_eq "removal failure: stdout" "$OUT" "$PROMPT[INFO] Removing TESK data directories...
[INFO]   - Deleting: $DATA
[INFO]   - Deleting: $STATE
[INFO]   - Deleting: $CACHE
"
  expect_eq "removal failure: stderr" "$ERR" \
    "[ERROR] Failed to delete Cache directory: unlinkat $CACHE/sub/pinned: operation not permitted
"
  [ ! -e "$DATA" ] && [ ! -e "$STATE" ] || fail "removal failure: earlier directories remain"
  [ -d "$CONF" ] || fail "removal failure: the config directory was touched"
  chattr -i "$CACHE/sub/pinned"
else
  echo "NOTE: chattr +i is not available here; the removal failure case was not run" >&2
fi
