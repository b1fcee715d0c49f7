#!/bin/bash
# The main job on a real guest: run boots the VM and runs commands in the
# shared directory, with their exit status; ssh -c; the terminal choice;
# files written in the guest seen on the host; a directory registered after
# the boot refused; guest writes surviving stop and start. The HOME holds a
# blank, so every path tesk hands to QEMU and ssh does too.
set -uo pipefail
# As root, the script runs again as the test user before it makes anything.
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
outer=$(mktemp -d)
export TMPDIR="$outer/with blank"
mkdir -p "$TMPDIR"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"
trap 'tesk_guest_cleanup; rm -rf "$outer"' EXIT

state=$(tesk_state_dir)
P="$HOME/project dir"
mkdir -p "$P"
printf 'from the host\n' >"$P/host.txt"
cd "$P" || fail "cd"

# run from a stopped VM: boots it (once more if the boot hung under TCG),
# then runs the command in the guest's copy of the directory.
out=$(tesk_retry_boot "$HOME/err" tesk run cat host.txt)
rc=$?
((rc == 0)) || fail "first run: status $rc: $(cat "$HOME/err")"
[[ "$out" == "[INFO] VM is not running, starting it..."*"[INFO] VM started with PID "*$'\nfrom the host' ]] \
  || fail "first run printed: $out"
[[ -s "$state/known_hosts" ]] || fail "ssh did not record the guest's key in $state/known_hosts"

out=$(tesk status) || fail "status failed"
port=$(cat "$state/ssh.port")
[[ "$out" == *"VM Status: Running"*"SSH Port: $port"*"-> $P"* ]] || fail "status printed: $out"

# Exit statuses: the command's own, 255 for a signal.
for c in "exit 0|0" "exit 3|3" 'kill -9 $$|255'; do
  tesk run "${c%|*}" >/dev/null 2>&1
  rc=$?
  ((rc == ${c#*|})) || fail "run '${c%|*}': status $rc"
done
out=$(tesk ssh -c 'echo $((6 * 7)); exit 7')
rc=$?
[[ "$out" == 42 && $rc == 7 ]] || fail "ssh -c: '$out', status $rc"

# A pseudo-terminal on standard input gets one in the guest; a pipe does not.
out=$(script -qec "$(printf '%q ' "$TESK_BIN" run 'test -t 0 && echo guest-tty')" /dev/null </dev/null)
[[ "$out" == *guest-tty* ]] || fail "pty run: $out"
out=$(echo | tesk run 'test -t 0 || echo guest-no-tty')
[[ "$out" == guest-no-tty ]] || fail "piped run: $out"

# A file written in the guest appears on the host, owned by the user.
tesk run 'echo written in the guest > guest.txt' || fail "write in the guest"
[[ "$(cat "$P/guest.txt" 2>/dev/null)" == "written in the guest" ]] || fail "guest file not on the host"
[[ "$(stat -c %u "$P/guest.txt")" == "$(id -u)" ]] || fail "guest file owned by $(stat -c %u "$P/guest.txt")"

# A directory registered while the VM runs is refused, and stays registered.
L="$HOME/late"
mkdir -p "$L"
printf 'late file\n' >"$L/late.txt"
err=$(cd "$L" && tesk run cat late.txt 2>&1 >/dev/null)
rc=$?
[[ $rc == 1 && "$err" == "[ERROR] Directory $L was registered after the VM started; run 'tesk stop' then 'tesk start' to share it (with share = \"virtiofs\" in the vm table of tesk.toml, new directories are shared at once)" ]] \
  || fail "late directory: status $rc: $err"
[[ "$(tesk status)" == *"-> $L"* ]] || fail "late directory not registered"

# A file written to the guest's own disk right before stop is whole after
# the next boot.
sum=$(tesk ssh -c 'head -c 4000000 /dev/urandom >/root/blob && sha256sum /root/blob') || fail "write blob"
tesk stop >/dev/null || fail "stop"
[[ ! -e "$state/vm.pid" && ! -e "$state/ssh.port" ]] || fail "state files left after stop"
tesk_start_retry >/dev/null || fail "second start"
[[ "$(tesk ssh -c 'sha256sum /root/blob')" == "$sum" ]] || fail "blob not whole after restart"

# After the restart the late directory is shared, and the first one still
# holds the files of both sides.
out=$(cd "$L" && tesk run cat late.txt) || fail "late directory after restart"
[[ "$out" == "late file" ]] || fail "late directory after restart: $out"
out=$(tesk run cat host.txt guest.txt) || fail "project after restart"
[[ "$out" == $'from the host\nwritten in the guest' ]] || fail "project after restart: $out"
tesk stop >/dev/null || fail "final stop"
echo "PASS run"
