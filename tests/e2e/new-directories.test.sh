#!/bin/bash
# On a real guest with 9p shares, as an unprivileged user: a run in a
# subdirectory of a shared workspace runs there at once, no restart; with
# new_directories = "restart", a run in a new directory is refused while a
# `tesk ssh` session is open (which goes on untouched), and once the session
# has ended the VM restarts with the directory and the run works there.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

conf="$HOME/.config/tesk"
mkdir -p "$conf"
printf '[vm]\nnew_directories = "restart"\n' >"$conf/tesk.toml"
P="$HOME/proj"
mkdir -p "$P/sub/deep"
echo "top file" >"$P/top.txt"
echo "deep file" >"$P/sub/deep/deep.txt"
H=$(printf '%s' "$P" | sha256sum | cut -c1-8)

rc=0
out=$(cd "$P" && PWD=$P tesk_retry_boot "$HOME/err" tesk run cat top.txt) || rc=$?
((rc == 0)) && [[ "$out" == *"top file" ]] || fail "first run: status $rc: $out $(cat "$HOME/err")"
pid=$(tesk_guest_vm_pid) || fail "no VM after the first run"

# A subdirectory of the workspace: its files are read and written in the
# share, below the workspace's guest path, and the VM is the same.
rc=0
out=$(cd "$P/sub/deep" && PWD=$P/sub/deep tesk run 'cat deep.txt; pwd; echo from the guest > out.txt' 2>"$HOME/err") || rc=$?
((rc == 0)) || fail "subdirectory: status $rc: $out $(cat "$HOME/err")"
[[ "$out" == "deep file"$'\n'"/workspace/$H/sub/deep" ]] || fail "subdirectory printed: $out"
[[ "$(cat "$P/sub/deep/out.txt" 2>/dev/null)" == "from the guest" ]] || fail "subdirectory: the guest's file is not on the host"
[[ "$(tesk_guest_vm_pid)" == "$pid" ]] || fail "subdirectory: the VM was restarted"

# A session open in the guest: the run in a new directory is refused and
# says why; the session and the VM go on.
N="$HOME/new"
mkdir -p "$N"
echo "new file" >"$N/new.txt"
tesk ssh -c "touch /workspace/$H/session-began; while [ ! -e /workspace/$H/release ]; do sleep 0.2; done; echo session done" \
  >"$HOME/ssh.out" 2>"$HOME/ssh.err" &
ssh_pid=$!
for ((i = 0; i < 300; i++)); do
  [[ -e "$P/session-began" ]] && break
  sleep 0.1
done
[[ -e "$P/session-began" ]] || fail "the ssh session did not begin: $(cat "$HOME/ssh.err")"
rc=0
out=$(cd "$N" && PWD=$N tesk run cat new.txt 2>"$HOME/err") || rc=$?
err=$(cat "$HOME/err")
((rc == 1)) && [[ -z "$out" && "$err" == "[ERROR] Directory $N was registered after the VM started, and another tesk command (run or ssh) is running in the VM, which a restart would end;"* ]] ||
  fail "new directory beside a session: status $rc: $out $err"
[[ "$(tesk_guest_vm_pid)" == "$pid" ]] || fail "the VM was restarted under the session"
kill -0 "$ssh_pid" 2>/dev/null || fail "the session ended: $(cat "$HOME/ssh.out" "$HOME/ssh.err")"
touch "$P/release"
wait "$ssh_pid" || fail "the session failed: $(cat "$HOME/ssh.out" "$HOME/ssh.err")"
[[ "$(cat "$HOME/ssh.out")" == "session done" ]] || fail "the session printed: $(cat "$HOME/ssh.out")"

# Nothing runs in the guest now: the VM restarts with the directory, saying
# so, and the run reads and writes there.
rc=0
out=$(cd "$N" && PWD=$N tesk_retry_boot "$HOME/err" tesk run 'cat new.txt; echo back > back.txt') || rc=$?
err=$(cat "$HOME/err")
((rc == 0)) && [[ "$out" == *"new file" ]] || fail "restart: status $rc: $out $err"
[[ "$err" == "[INFO] Restarting the VM to share $N, which was registered after it started: 9p cannot add a share to a running VM, and no other tesk command is running in it (vm.new_directories = \"restart\")"* ]] ||
  fail "restart: stderr: $err"
[[ "$(cat "$N/back.txt" 2>/dev/null)" == back ]] || fail "restart: the guest's file is not on the host"
new_pid=$(tesk_guest_vm_pid) || fail "no VM after the restart"
[[ "$new_pid" != "$pid" ]] || fail "the VM was not restarted"
! tesk_guest_alive "$pid" || fail "the old VM still runs"
# The first workspace is shared by the new boot too, and no second restart.
out=$(cd "$P" && PWD=$P tesk run cat top.txt 2>&1) || fail "first workspace after the restart: $out"
[[ "$out" == "top file" && "$(tesk_guest_vm_pid)" == "$new_pid" ]] || fail "after the restart: $out"
tesk stop >/dev/null || fail "stop"
echo "PASS new-directories"
