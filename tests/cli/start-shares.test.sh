# Which registered directories a start shares: a directory that is gone or is
# not a directory is left out with one warning and stays registered; one
# that comes back is shared again; a tag is shared once; more shares than
# PCI buses hold, or than the hard limit on open files allows, fail before
# QEMU runs.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
# The stops here only end a stand-in VM: a short stop_timeout makes their
# liveness probes 0.2 s apart instead of 1 s.
mkdir -p "$CONF"
printf '[vm]\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
base_image

# share_paths [N]: the host paths that QEMU call N shares, one per line.
share_paths() { qemu_args "${1:-1}" | LC_ALL=C sed -n 's/^local,path=\(.*\),mount_tag=.*/\1/p'; }
# Workspace shares only: the caches live under HOME.
stop_vm() { run_tesk stop; [ "$RC" = 0 ] || fail "stop: $ERR"; }

KEEP="$T/keep"
GONE="$T/gone"
FILE="$T/file"
mkdir -p "$KEEP" "$GONE"
: >"$FILE"
register_ws "$KEEP" "$GONE" "$FILE"
rmdir "$GONE"

run_tesk start
[ "$RC" = 0 ] || fail "start with a deleted directory: $ERR"
expect_eq "warnings" "$(grep '^\[WARN\]' <<<"$OUT" | sort)" "[WARN] Workspace $FILE is left out of the VM's shares: not a directory
[WARN] Workspace $GONE is left out of the VM's shares: the directory no longer exists"
expect_eq "shares" "$(share_paths | LC_ALL=C grep -v "^$HOME/")" "$KEEP"
run_tesk status
for p in "$KEEP" "$GONE" "$FILE"; do expect_contains "still registered" "$OUT" "-> $p"; done
stop_vm

# Back again: shared, without a warning.
mkdir "$GONE"
run_tesk start
[ "$RC" = 0 ] || fail "start after the directory came back: $ERR"
expect_eq "shares once back" "$(share_paths 2 | LC_ALL=C grep -v "^$HOME/" | sort)" "$GONE
$KEEP"
expect_eq "warnings once back" "$(grep '^\[WARN\]' <<<"$OUT")" "[WARN] Workspace $FILE is left out of the VM's shares: not a directory"
stop_vm

# run from a directory that still exists, after another was deleted.
rmdir "$GONE"
cd "$KEEP"
logins=$(login_calls)
run_tesk run true
[ "$RC" = 0 ] || fail "run after another directory was deleted: $ERR"
expect_contains "run warns" "$OUT" "[WARN] Workspace $GONE is left out of the VM's shares"
expect_eq "logins" "$(login_calls)" "$((logins + 1))"
stop_vm

# A tag other than the form tesk makes (an edited registry): QEMU gets it
# with its comma doubled, run finds the share by it and mounts it by it.
TAGGED="$T/tagged"
mkdir "$TAGGED"
printf '[\n  {"host_path": "%s", "hash": "0badf00d", "mount_tag": "my,tag'"'"'s", "guest_path": "/workspace/0badf00d"}\n]' \
  "$TAGGED" >"$STATE/workspaces.json"
cd "$TAGGED"
run_tesk run true
[ "$RC" = 0 ] || fail "run with an odd tag: $ERR"
expect_eq "odd tag in the vector" "$(qemu_args "$(calls qemu-system-x86_64)" | grep -F "path=$TAGGED,")" \
  "local,path=$TAGGED,mount_tag=my,,tag's,security_model=mapped-xattr,id=my,,tag's"
expect_contains "odd tag mounted" "$(call_args sshpass "$(calls sshpass)" | tail -n 1)" \
  "mount -t 9p 'my,tag'\\''s' '/workspace/0badf00d' -o"
stop_vm
cd "$T"

# More shares than the buses hold: 7,677 fit (4 caches and 7,673
# workspaces); one more is refused before QEMU runs.
register_many "$T/many" 7674
before=$(calls qemu-system-x86_64)
run_tesk start
expect_eq "status beyond the buses" "$RC" "1"
expect_eq "error beyond the buses" "$ERR" "[ERROR] too many shares: 7678 directories to share, the VM's PCI buses hold at most 7677
"
expect_eq "QEMU runs beyond the buses" "$(calls qemu-system-x86_64)" "$before"

# The limit on open files: below four per share the soft limit is raised
# for QEMU (toward the hard one); a hard limit below one per share and a
# margin is an error before QEMU runs.
mv "$STUBS/qemu-system-x86_64" "$STUBS/qemu-inner"
printf '#!/bin/bash\nulimit -Sn >>"$TESK_TEST_CALLS/qemu-nofile"\nexec "$(dirname "$0")/qemu-inner" "$@"\n' \
  >"$STUBS/qemu-system-x86_64"
chmod +x "$STUBS/qemu-system-x86_64"
register_many "$T/many" 300
(ulimit -Sn 256 && run_tesk start && [ "$RC" = 0 ] && [ "$(ulimit -Sn)" = 256 ]) ||
  fail "start with a low soft limit: $(cat "$T/stderr")"
expect_eq "soft limit QEMU got" "$(cat "$CALLS/qemu-nofile")" "$((304 * 4 + 256))"
stop_vm
before=$(calls qemu-system-x86_64)
(ulimit -n 300 && run_tesk start && [ "$RC" = 1 ]) || fail "start with a low hard limit: $(cat "$T/stderr")"
expect_eq "error with a low hard limit" "$(cat "$T/stderr")" "[ERROR] too many shares for the limit on open files: 304 shares need at least 368 open files, the hard limit is 300"
expect_eq "QEMU runs with a low hard limit" "$(calls qemu-system-x86_64)" "$before"
