#!/bin/bash
# Directories that run refuses to register, with one error and before any
# boot or login: a path that is not valid UTF-8 (the workspaces file could
# only keep it with replacement characters, so no later boot would find it;
# no restart is advised, as none would help), and a path whose 8-digit hash
# another registered path already has (a real colliding pair, found here),
# which would share that one's tag and files.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
command -v python3 >/dev/null || skip "python3 is not installed"
mkdir -p "$CONF"
printf '[vm]\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
share_paths() { qemu_args "$1" | LC_ALL=C sed -n 's/^local,path=\(.*\),mount_tag=.*/\1/p' | LC_ALL=C grep -v "^$HOME/"; }
registered() { if [ -f "$STATE/workspaces.json" ]; then LC_ALL=C sed -n 's/^    "host_path": "\(.*\)",$/\1/p' "$STATE/workspaces.json" | sort; fi; }

# Not valid UTF-8, with the VM stopped and then running.
ODD="$T/caf"$'\xe9'
mkdir "$ODD"
NOT_UTF8="[ERROR] failed to register $T/caf\\xe9: the path is not valid UTF-8, which the workspaces file cannot hold; rename the directory, or run tesk from a path to it that is valid UTF-8 (a symbolic link)
"
cd "$ODD"
export PWD="$ODD"
run_tesk run true
expect_eq "not UTF-8: status" "$RC" 1
expect_eq "not UTF-8: error" "$ERR" "$NOT_UTF8"
expect_eq "not UTF-8: output" "$OUT" ""
expect_eq "not UTF-8: no boot" "$(calls qemu-system-x86_64)" 0
expect_eq "not UTF-8: nothing registered" "$(registered)" ""
run_tesk start
[ "$RC" = 0 ] || fail "start: $ERR"
run_tesk run true
expect_eq "not UTF-8, VM running: status" "$RC" 1
expect_eq "not UTF-8, VM running: error" "$ERR" "$NOT_UTF8"
expect_eq "not UTF-8, VM running: no login" "$(login_calls)" 0
run_tesk stop
# Through a link whose path is UTF-8 it is a workspace like any other.
ln -s "$ODD" "$T/cafe"
cd "$T/cafe"
export PWD="$T/cafe"
run_tesk run true
expect_eq "through a UTF-8 link: status ($ERR)" "$RC" 0
expect_eq "through a UTF-8 link: shared" "$(share_paths "$(calls qemu-system-x86_64)")" "$T/cafe"
run_tesk stop

# Two paths with one hash, checked with tesk's own hash (SHA-256, first four
# bytes): the second is refused, naming both, and only the first is shared.
read -r A B HASH < <(python3 - "$T/c" <<'PY'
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
expect_eq "the pair's hashes" "$(ws_hash "$A") $(ws_hash "$B")" "$HASH $HASH"
mkdir -p "$A" "$B"
cd "$A"
export PWD="$A"
run_tesk run true
expect_eq "first of the pair: status ($ERR)" "$RC" 0
logins=$(login_calls)
COLLIDES="[ERROR] failed to register $B: its hash $HASH is already that of the workspace $A; reach this directory through another path (a symbolic link) to register it
"
cd "$B"
export PWD="$B"
run_tesk run true
expect_eq "second of the pair: status" "$RC" 1
expect_eq "second of the pair: error" "$ERR" "$COLLIDES"
expect_eq "second of the pair: no login" "$(login_calls)" "$logins"
run_tesk stop
boots=$(calls qemu-system-x86_64)
run_tesk run true
expect_eq "second of the pair, VM stopped: error" "$ERR" "$COLLIDES"
expect_eq "second of the pair, VM stopped: no boot" "$(calls qemu-system-x86_64)" "$boots"
expect_eq "registered" "$(registered)" "$(printf '%s\n' "$T/cafe" "$A" | sort)"
run_tesk start
expect_eq "shared after a restart" "$(share_paths $((boots + 1)) | sort)" "$(printf '%s\n' "$T/cafe" "$A" | sort)"
run_tesk stop
