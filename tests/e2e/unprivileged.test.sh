#!/bin/bash
# tesk as an ordinary user (as root the script runs again as the test user):
# a first run boots the guest; files the guest writes are the user's on the
# host, with the modes of mapped-xattr; a git repository made on the host is
# usable by git in the guest; a client whose ssh agent holds six keys still
# logs in, on a running guest and through a boot.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

agent_pid=""
trap '[[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null; tesk_guest_cleanup' EXIT
state=$(tesk_state_dir)
((EUID != 0)) || fail "the test runs as root; it must run as an unprivileged user"

# run_retry ARGS...: `tesk run ARGS` that boots the VM, once more if the boot
# hung under TCG; its output is in $out, its status in $rc.
run_retry() {
  rc=0
  out=$(tesk_retry_boot "$HOME/err" tesk run "$@") || rc=$?
  return "$rc"
}

# A repository with one commit, made on the host before the boot.
P="$HOME/project"
mkdir -p "$P"
cd "$P" || fail "cd"
printf 'tracked\n' >tracked.txt
git init -q . && git add tracked.txt \
  && git -c user.name=Host -c user.email=host@example.invalid commit -qm 'made on the host' \
  || fail "git on the host"
head=$(git rev-parse HEAD)

run_retry 'id -u' || fail "first run: status $rc: $(cat "$HOME/err")"
[[ "${out##*$'\n'}" == 0 ]] || fail "first run printed: $out"

# git in the guest (as root, on files of the host user) accepts the
# repository: status is clean, log shows the host's commit.
out=$(tesk run 'git status --porcelain' 2>&1) || fail "git status in the guest: $out"
[[ -z "$out" ]] || fail "git status in the guest is not clean: $out"
out=$(tesk run "git log --format='%H %s'" 2>&1) || fail "git log in the guest: $out"
[[ "$out" == "$head made on the host" ]] || fail "git log in the guest: $out"

# Files and directories the guest makes belong to the user on the host; the
# guest's modes live in extended attributes, the host's bits are 0600/0700.
tesk run 'mkdir -p out/sub && echo from the guest >out/sub/new.txt && chmod 644 out/sub/new.txt' \
  || fail "writing in the guest"
[[ "$(cat out/sub/new.txt 2>/dev/null)" == "from the guest" ]] || fail "the guest's file is not on the host"
for c in "out|700" "out/sub|700" "out/sub/new.txt|600"; do
  got=$(stat -c '%u:%g %a' "${c%|*}")
  [[ "$got" == "$(id -u):$(id -g) ${c#*|}" ]] || fail "${c%|*} on the host: $got, not $(id -u):$(id -g) ${c#*|}"
done
out=$(tesk run 'stat -c %a out/sub/new.txt') || fail "stat in the guest"
[[ "$out" == 644 ]] || fail "mode in the guest: $out"
out=$(tesk run 'git status --porcelain') || fail "git status after the guest's writes"
[[ "$out" == "?? out/" ]] || fail "git status after the guest's writes: $out"

# An agent with six keys: each is offered (and refused) before the password.
mkdir -m 700 "$HOME/keys"
eval "$(ssh-agent -s -a "$HOME/keys/agent.sock")" >/dev/null || fail "ssh-agent"
agent_pid=$SSH_AGENT_PID
for i in 1 2 3 4 5 6; do
  ssh-keygen -q -t ed25519 -N '' -C "key $i" -f "$HOME/keys/id$i" && ssh-add -q "$HOME/keys/id$i" 2>/dev/null \
    || fail "adding key $i to the agent"
done
[[ "$(ssh-add -l | wc -l)" == 6 ]] || fail "the agent holds: $(ssh-add -l)"
out=$(tesk run echo agent-ok 2>&1) || fail "run with six keys in the agent: $out"
[[ "$out" == agent-ok ]] || fail "run with six keys in the agent printed: $out"
tesk stop >/dev/null || fail "stop"
# The readiness probes of a boot log in the same way.
run_retry echo agent-boot-ok || fail "boot with six keys in the agent: status $rc: $(cat "$HOME/err")"
[[ "${out##*$'\n'}" == agent-boot-ok ]] || fail "boot with six keys in the agent printed: $out"
tesk stop >/dev/null || fail "final stop"
echo "PASS unprivileged"
