#!/bin/bash
# vm.share = "virtiofs" on a real guest, as the unprivileged test user: the
# daemons run in a user namespace with the user's subordinate ids (set up
# here as root when the user has none). Checked: the workspace is a virtiofs
# mount; ownership both ways (no chown to another id); a host edit is seen
# whole by the next run; git works on a repository made on the host; 20
# workspaces boot; a run whose daemon is killed while it reads ends with an
# error naming the share; no daemon is left after stop, after QEMU is
# killed, or after a failed start.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib

# Subordinate ids for the test user (tesk_guest_ensure_subids).
if ((EUID == 0)) && [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]]; then
  tesk_guest_ensure_subids "${TESK_GUEST_USER:-tesk-e2e}"
fi
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

virtiofsd=""
for p in "$(command -v virtiofsd)" /usr/lib/qemu/virtiofsd /usr/libexec/virtiofsd; do
  [[ -n "$p" && -x "$p" ]] && { virtiofsd=$p; break; }
done
[[ -n "$virtiofsd" ]] || tesk_guest_skip "virtiofsd is not installed (Debian: qemu-system-common)"
state=$(tesk_state_dir)
mkdir -p "$HOME/.config/tesk"
printf '[vm]\nshare = "virtiofs"\n' >>"$HOME/.config/tesk/tesk.toml"

# daemons: the virtiofsd processes of this HOME still running (every share
# of this test lies under it).
daemons() {
  local d n=0
  for d in /proc/[0-9]*; do
    [[ "$(cat "$d/comm" 2>/dev/null)" == virtiofsd ]] || continue
    tesk_guest_alive "${d#/proc/}" || continue
    [[ "$(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)" == *"source=$HOME/"* ]] && n=$((n + 1))
  done
  echo "$n"
}
# no_daemons_within SECONDS WHAT
no_daemons_within() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [[ "$(daemons)" == 0 ]] && return 0
    sleep 0.1
  done
  fail "$(daemons) virtiofs daemons left $2"
}

P="$HOME/project"
mkdir -p "$P"
cd "$P" || fail "cd"
git init -q . && printf 'one\n' >tracked.txt && git add tracked.txt \
  && git -c user.name=t -c user.email=t@t commit -qm init || fail "git repository on the host"
printf 'short\n' >edit.txt

# The first run registers the directory and boots (once more if the boot
# hung under TCG).
rc=0
out=$(tesk_retry_boot "$HOME/err" tesk run true) || rc=$?
out+=$(cat "$HOME/err")
((rc == 0)) || fail "first run: $out"
[[ "$out" != *"[WARN]"* ]] || fail "start warned: $out"
# 4 caches and the workspace, each a daemon in the namespace and its server.
[[ "$(daemons)" == 10 ]] || fail "$(daemons) daemon processes, not 10"

out=$(tesk run 'mount | grep " on $PWD type " ; stat -c "%u:%g" tracked.txt; git status --short; echo rc=$?' 2>&1) \
  || fail "run: $out"
[[ "$out" == *"type virtiofs"* ]] || fail "the workspace is not a virtiofs mount: $out"
[[ "$out" == *$'\n0:0\n'* ]] || fail "host files are not owned by root in the guest: $out"
[[ "$out" == *"rc=0" && "$out" != *dubious* && "$out" != *fatal* ]] || fail "git status: $out"
out=$(tesk ssh -c 'mount | grep -c "^cargo_home on /root/.cargo type virtiofs"') || fail "cache mount: $out"
[[ "$out" == 1 ]] || fail "the cargo cache is not a virtiofs mount"

# Guest writes: the user's, with the guest's modes; a chown to another guest
# uid (a subordinate id on the host) is refused by the share guard.
out=$(tesk run 'echo from the guest >g.txt && chmod 640 g.txt && mkdir -m 710 gd && touch gd/o && { chown 1000 gd/o; echo chown=$?; }' 2>&1) \
  || fail "guest write: $out"
[[ "$out" == *"Operation not permitted"*"chown=1"* ]] || fail "chown to guest uid 1000: $out"
[[ "$(stat -c '%u %a' g.txt)" == "$(id -u) 640" ]] || fail "guest file: $(stat -c '%u %a' g.txt)"
[[ "$(stat -c '%u %a' gd)" == "$(id -u) 710" ]] || fail "guest directory: $(stat -c '%u %a' gd)"
[[ "$(stat -c %u gd/o)" == "$(id -u)" ]] || fail "gd/o is owned by $(stat -c %u gd/o) on the host"
[[ "$(cat g.txt)" == "from the guest" ]] || fail "guest write not on the host when run returned"

# Host edits, in place and growing, each read right after by the next run
# (the guest has the old version cached from the run before).
for i in 1 2 3 4 5; do
  tesk run cat edit.txt >/dev/null || fail "read $i"
  printf 'version %s %s\n' "$i" "$(printf 'x%.0s' $(seq 1 $((i * 40))))" >>edit.txt
  want=$(cat edit.txt)
  got=$(tesk run cat edit.txt) || fail "read after edit $i"
  [[ "$got" == "$want" ]] || fail "edit $i seen as '$got', not '$want'"
done

# A guest program that reads a file every 50 ms, each time in one read,
# while the host rewrites it in place in one write each (open with
# truncation, write, close), alternating 100 and 5,000 bytes: every read
# returns the old content or the new one (or the empty file between the
# truncation and the write, which the host file was), never the new
# content cut to the old length.
cat >reader.sh <<'EOF'
i=0
while [ "$i" -lt "$1" ]; do
  c=$(dd if=rewritten.txt bs=65536 count=1 2>/dev/null)
  case $c in
    "") echo empty ;;
    *[!A]*) case $c in *[!B]*) echo "mixed ${#c}" ;; *) echo "B ${#c}" ;; esac ;;
    *) echo "A ${#c}" ;;
  esac
  sleep 0.05
  i=$((i + 1))
done
EOF
python3 - rewritten.txt "$HOME/writer.stop" <<'PY' &
import os, sys, time
path, stop = sys.argv[1], sys.argv[2]
versions = [b"A" * 100, b"B" * 5000]
n = 0
while not os.path.exists(stop):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, versions[n % 2])
    os.close(fd)
    n += 1
    time.sleep(0.013)
PY
writer=$!
reads=400
out=$(tesk run bash reader.sh "$reads" 2>&1)
rc=$?
: >"$HOME/writer.stop"
wait "$writer"
((rc == 0)) || fail "the reader: $out"
[[ "$(grep -cE '^(A|B|mixed|empty)' <<<"$out")" == "$reads" ]] || fail "the reader said: $out"
torn=$(grep -vxE 'A 100|B 5000|empty' <<<"$out" | sort | uniq -c | tr -s ' \n' ' ')
echo "rewritten file, $reads reads:$(grep -xE 'A 100|B 5000|empty' <<<"$out" | sort | uniq -c | tr -s ' \n' ' ')${torn:+; torn:$torn}" >&2
[[ -z "$torn" ]] || fail "reads of a file the host rewrote returned what it never held:$torn"

tesk stop >/dev/null || fail "stop"
no_daemons_within 3 "after stop"
[[ ! -e "$state/virtiofsd.pids" ]] || fail "daemon record left after stop"

# 20 workspaces: one daemon each, and run works in the last of them.
for i in $(seq 1 20); do
  mkdir -p "$HOME/ws/$i" && printf 'ws %s\n' "$i" >"$HOME/ws/$i/marker"
done
state_json() {
  local i sep="" h
  printf '['
  for i in $(seq 1 20); do
    h=$(printf '%s' "$HOME/ws/$i" | sha256sum | cut -c1-8)
    printf '%s\n  {"host_path": "%s", "hash": "%s", "mount_tag": "ws_%s", "guest_path": "/workspace/%s"}' \
      "$sep" "$HOME/ws/$i" "$h" "$h" "$h"
    sep=,
  done
  printf '\n]'
}
state_json >"$state/workspaces.json"
out=$(tesk_start_retry 2>&1) || fail "start with 20 workspaces: $out"
[[ "$(daemons)" == 48 ]] || fail "$(daemons) daemon processes for 24 shares, not 48"
for i in 1 20; do
  out=$(cd "$HOME/ws/$i" && tesk run cat marker) || fail "run in workspace $i"
  [[ "$out" == "ws $i" ]] || fail "run in workspace $i: $out"
done

# A workspace's daemon killed while a run reads there: the reads hang in the
# guest, and the run ends with the error that names the share.
ws=$HOME/ws/20
tag=ws_$(printf '%s' "$ws" | sha256sum | cut -c1-8)
(cd "$ws" && exec "$TESK_BIN" run -- 'while :; do cat marker >/dev/null; echo read >>reads; sleep 0.2; done') \
  >"$HOME/out.reader" 2>"$HOME/err.reader" </dev/null &
reader=$!
for ((i = 0; i < 600; i++)); do [[ -s "$ws/reads" ]] && break; sleep 0.1; done
[[ -s "$ws/reads" ]] || fail "the reader did not start: $(cat "$HOME/err.reader")"
daemon=$(awk -v t="$tag" '$3 == t { print $1 }' "$state/virtiofsd.pids")
[[ -n "$daemon" ]] || fail "no daemon recorded for $tag: $(cat "$state/virtiofsd.pids")"
kill -KILL $(pgrep -P "$daemon") "$daemon" || fail "kill the daemon of $tag"
killed=$SECONDS
for ((i = 0; i < 300; i++)); do kill -0 "$reader" 2>/dev/null || break; sleep 0.1; done
kill -0 "$reader" 2>/dev/null && { kill -KILL "$reader"; fail "the reader still runs 30 s after its daemon was killed"; }
wait "$reader"
rc=$?
printf 'NOTE: the run ended %d s after its daemon was killed\n' $((SECONDS - killed)) >&2
((rc == 1)) || fail "the reader ended with status $rc: $(cat "$HOME/err.reader")"
[[ "$(cat "$HOME/err.reader")" == *"[ERROR] The virtiofs daemon of share $tag ($ws) has ended, so the guest cannot reach it; run 'tesk stop' then 'tesk start' to restart it" ]] \
  || fail "the reader said: $(cat "$HOME/err.reader")"

# QEMU killed: every daemon ends with its connection.
kill -KILL "$(tesk_guest_vm_pid)" || fail "no VM to kill"
no_daemons_within 5 "after QEMU was killed"

# A start that fails (QEMU refuses the memory size) leaves none.
out=$(TESK_MEMORY=lots tesk start 2>&1) && fail "a start with memory 'lots' succeeded"
[[ "$out" == *"failed to start QEMU"* ]] || fail "failed start said: $out"
no_daemons_within 1 "after a failed start"
[[ ! -e "$state/virtiofsd.pids" ]] || fail "daemon record left after a failed start"
echo "PASS share-virtiofs"
