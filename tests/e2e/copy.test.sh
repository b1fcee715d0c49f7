#!/bin/bash
# run --copy on a real guest: the command works in the guest's own copy and
# the host is untouched; diff shows exactly what changed; apply makes the
# host match, refuses a path the host changed too (writing nothing) unless
# --force; host edits reach the copy; discard then a fresh copy; a
# directory larger than the guest's disk is refused up front; a git
# repository's commit made in the copy reaches the host with a clean git
# status, and a hook written there is not on the host before apply; the copy
# survives stop and start; status and reset count the copies' changes.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
trap 'tesk_guest_cleanup' EXIT

# A digest of every entry's path, type, mode and bytes (or link target).
tree_sum() {
  (cd "$1" && find . -mindepth 1 -not -path './.git/index' -printf '%p %y %m %l\n' | sort \
    && find . -type f -not -path './.git/index' -print0 | sort -z | xargs -0 -r sha256sum) | sha256sum
}

P="$HOME/project"
mkdir -p "$P/sub"
printf 'one\ntwo\n' >"$P/a.txt"
printf 'to delete\n' >"$P/del.txt"
printf '#!/bin/sh\necho hi\n' >"$P/mode.sh"
chmod 644 "$P/mode.sh"
printf 'keep\n' >"$P/sub/keep.txt"
printf 'host b\n' >"$P/b.txt"
cd "$P" || fail "cd"

tesk_start_retry >/dev/null || fail "start"
before=$(tree_sum "$P")

out=$(tesk run --copy 'echo added > added.txt && echo three >> a.txt && rm del.txt && chmod 755 mode.sh && printf "\0\1" > bin.dat && ln -s a.txt link && cat sub/keep.txt')
rc=$?
((rc == 0)) || fail "first copy run: status $rc: $out"
[[ "$out" == keep ]] || fail "first copy run printed: $out"
[[ "$(tree_sum "$P")" == "$before" ]] || fail "the host changed during the copy run"
[[ "$(tesk status)" != *"-> $P"* ]] || fail "the copy's directory was registered as a share"
tesk run --copy 'exit 3'
((($? == 3))) || fail "copy run's exit status is not the command's"

out=$(tesk diff --name-status) || fail "diff --name-status"
[[ "$out" == $'M\ta.txt\nA\tadded.txt\nA\tbin.dat\nD\tdel.txt\nA\tlink\nM\tmode.sh' ]] || fail "diff --name-status: $out"
out=$(tesk diff) || fail "diff"
[[ "$out" == *$'--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,3 @@\n one\n two\n+three'* ]] || fail "diff of a.txt: $out"
[[ "$out" == *"added file added.txt (mode 0644)"*"+added"* ]] || fail "diff of added.txt: $out"
[[ "$out" == *"deleted file del.txt"* && "$out" == *"mode mode.sh 0644 -> 0755"* ]] || fail "diff: $out"
[[ "$out" == *"added binary file bin.dat (2 bytes, mode 0644)"* && "$out" == *"added symbolic link link -> a.txt"* ]] \
  || fail "diff of the binary file and the link: $out"
[[ "$out" != *$'\e['* ]] || fail "diff coloured its output to a pipe"
out=$(tesk diff --stat) || fail "diff --stat"
[[ "$out" == *" a.txt | 1 +"*" 6 paths changed, 2 insertions(+), 0 deletions(-)" ]] || fail "diff --stat: $out"

out=$(tesk apply) || fail "apply: $out"
[[ "$out" == "[INFO] Applied 6 changed paths to $P" ]] || fail "apply printed: $out"
[[ "$(cat "$P/a.txt")" == $'one\ntwo\nthree' && "$(cat "$P/added.txt")" == added ]] || fail "apply: contents"
[[ ! -e "$P/del.txt" && "$(stat -c %a "$P/mode.sh")" == 755 ]] || fail "apply: deletion or mode"
[[ "$(readlink "$P/link")" == a.txt && "$(od -An -tx1 "$P/bin.dat" | tr -d " ")" == 0001 ]] || fail "apply: link or binary file"
[[ -z "$(tesk diff)" ]] || fail "diff after apply: $(tesk diff)"

# A host edit of a file the copy changed too: apply refuses and writes nothing.
tesk run --copy 'echo guest > a.txt && echo more >> added.txt' || fail "second copy run"
printf 'host edit\n' >"$P/a.txt"
before=$(tree_sum "$P")
err=$(tesk apply 2>&1 >/dev/null)
rc=$?
[[ $rc == 1 && "$err" == $'conflict: a.txt\n[ERROR] 1 path changed on the host since the copy saw it;'* ]] \
  || fail "conflicting apply: status $rc: $err"
[[ "$(tree_sum "$P")" == "$before" ]] || fail "a refused apply wrote to the host"
out=$(tesk apply --force) || fail "apply --force"
[[ "$(cat "$P/a.txt")" == guest && "$(cat "$P/added.txt")" == $'added\nmore' ]] || fail "apply --force: contents"

# Host changes to paths the copy did not change reach it before the next run.
printf 'host b, edited\n' >"$P/b.txt"
printf 'new on host\n' >"$P/host-new.txt"
out=$(tesk run --copy cat b.txt host-new.txt) || fail "run after host edits"
[[ "$out" == $'host b, edited\nnew on host' ]] || fail "host edits in the copy: $out"

# discard, then the next run takes a fresh copy of the host's files.
tesk run --copy 'echo junk > junk.txt' || fail "junk"
out=$(tesk discard) || fail "discard"
[[ "$out" == "[INFO] Discarded the copy of $P with 1 changed path" ]] || fail "discard printed: $out"
out=$(tesk run --copy 'ls') || fail "run after discard"
[[ "$out" == *host-new.txt* && "$out" != *junk.txt* ]] || fail "fresh copy: $out"

# A directory the guest's disk cannot hold is refused before anything is
# read or copied (a sparse file: large, yet nothing on the host's disk).
H="$HOME/huge"
mkdir -p "$H"
truncate -s 40G "$H/sparse.bin"
err=$(cd "$H" && tesk run --copy true 2>&1)
rc=$?
[[ $rc == 1 && "$err" == "[ERROR] the copy of $H needs about "*" MiB free; nothing was copied" ]] \
  || fail "huge copy: status $rc: $err"
[[ "$(cd "$H" && tesk diff 2>&1)" == "[ERROR] no copy of $H to diff"* ]] || fail "huge copy left a record"

# Git: a commit in the copy; the host's own git status in between.
R="$HOME/repo"
mkdir -p "$R"
cd "$R" || fail "cd repo"
git init -q . && printf 'v1\n' >file.txt && git add file.txt \
  && git -c user.name=h -c user.email=h@h commit -qm "host commit" || fail "host repo"
tesk run --copy 'printf "v2\n" >file.txt && git -c user.name=g -c user.email=g@g commit -qam "guest commit" && printf "#!/bin/sh\necho planted\n" >.git/hooks/post-checkout && chmod +x .git/hooks/post-checkout' \
  || fail "guest commit"
[[ ! -e "$R/.git/hooks/post-checkout" ]] || fail "the guest's hook is on the host before apply"
git status --porcelain >/dev/null
git status >/dev/null
out=$(tesk apply 2>&1) || fail "git apply: $out"
[[ "$(git log --format=%s)" == $'guest commit\nhost commit' ]] || fail "git log: $(git log --format=%s)"
[[ -z "$(git status --porcelain)" ]] || fail "git status after apply: $(git status --porcelain)"
[[ -x "$R/.git/hooks/post-checkout" ]] || fail "the applied hook"
[[ -z "$(tesk diff)" ]] || fail "repo diff after apply: $(tesk diff)"

# A change left in the copy survives stop and start.
tesk run --copy 'echo pending > pending.txt' || fail "pending"
tesk stop >/dev/null || fail "stop"
tesk_start_retry >/dev/null || fail "restart"
out=$(tesk diff --name-status) || fail "diff after restart"
[[ "$out" == $'A\tpending.txt' ]] || fail "diff after restart: $out"
out=$(tesk status) || fail "status"
[[ "$out" == *"Copies (run --copy):"*"  $P: 0 changed paths"*"  $R: 1 changed path"* ]] || fail "status: $out"

out=$(tesk reset 2>&1) || fail "reset: $out"
[[ "$out" == "[WARN] Discarding 1 copy with unapplied changes:"*"$R: 1 changed path"*"[INFO] Resetting VM state..."* ]] \
  || fail "reset: $out"
[[ -z "$(ls -A "$(tesk_state_dir)/copies" 2>/dev/null)" ]] || fail "records left after reset"
exit 0
