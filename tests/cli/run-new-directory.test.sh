# tesk run in a directory the running VM was booted without, with stand-ins:
#   - inside a workspace the VM shares (a subdirectory, a directory whose
#     name needs quoting, a workspace moved away since the boot): the command
#     runs in that share at once, no boot; a link out of a workspace, and a
#     directory put where a shared one was, are new directories;
#   - new_directories unset or "refuse": refused, with the virtiofs hint;
#   - "restart" while a `tesk ssh` session is open: refused, saying so, the
#     VM and the session untouched; once it has ended: one line on stderr
#     naming the directory and why, a stop, a boot that shares it, the run.
. "$(dirname "$0")/lib.sh"
use_vm_stubs

P="$T/proj"
R="$T/other"
mkdir -p "$P/src/deep" "$P/it's" "$R" "$T/outside"
ln -s "$T/outside" "$P/out"
register_ws "$P" "$R"
H=$(ws_hash "$P")
HR=$(ws_hash "$R")
cd "$P"
export PWD="$P"

login_args() { call_args sshpass "$(calls sshpass)"; }
remote_line() {
  printf "mkdir -p '/workspace/%s' && mount -t 9p ws_%s '/workspace/%s' -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd '/workspace/%s' && %s" \
    "$1" "$1" "$1" "$1" "$2"
}
hint='(with share = "virtiofs" in the vm table of tesk.toml, new directories are shared at once)'
refused() { echo "[ERROR] Directory $1 was registered after the VM started; run 'tesk stop' then 'tesk start' to share it $hint"; }

run_tesk run true
expect_eq "boot: status" "$RC" 0
PID=$(cat "$STATE/vm.pid")

# Inside a shared workspace: the command runs in that share, below its top;
# PWD may name the directory through a link, the guest gets the path without
# it. Each directory is registered all the same.
mv "$R" "$R.moved"
mkdir -p "$R/sub" "$R.moved/sub"
ln -s "$P/src" "$T/src-link"
for c in "$P/src/deep|$H|cd 'src/deep' && make" \
  "$P/it's|$H|cd 'it'\\''s' && make" \
  "$T/src-link/deep|$H|cd 'src/deep' && make" \
  "$R.moved/sub|$HR|cd 'sub' && make"; do
  IFS='|' read -r dir hash line <<<"$c"
  cd "$dir"
  PWD=$dir run_tesk run make
  expect_eq "inside $dir: status" "$RC" 0
  expect_eq "inside $dir: stderr" "$ERR" "login diagnostics
"
  expect_eq "inside $dir: remote line" "$(login_args | tail -n 1)" "$(remote_line "$hash" "$line")"
  grep -qF "\"host_path\": \"$dir\"" "$STATE/workspaces.json" || fail "inside $dir: not registered"
done
expect_eq "inside: no boot" "$(calls qemu-system-x86_64)" 1

# A link out of a workspace leads elsewhere, and a directory put where a
# shared one was is not the one the guest has: new directories, refused as
# today (new_directories unset, then "refuse").
for dir in "$P/out" "$R/sub"; do
  for setting in "" 'new_directories = "refuse"'; do
    mkdir -p "$CONF"
    printf '[vm]\n%s\n' "$setting" >"$CONF/tesk.toml"
    cd "$dir"
    logins=$(login_calls)
    PWD=$dir run_tesk run make
    expect_eq "$dir, ${setting:-unset}: status" "$RC" 1
    expect_eq "$dir, ${setting:-unset}: error" "$ERR" "$(refused "$dir")
"
    expect_eq "$dir, ${setting:-unset}: no login" "$(login_calls)" "$logins"
  done
done

# "restart" with a `tesk ssh` session open: refused, the session and the VM
# left alone. (ssh refuses a VM with a replaced workspace: the one moved
# away comes back.)
rm -rf "$R"
mv "$R.moved" "$R"
printf '[vm]\nnew_directories = "restart"\n' >"$CONF/tesk.toml"
N="$T/new"
mkdir -p "$N"
HN=$(ws_hash "$N")
cd "$T"
FAKE_LOGIN_GATE="$T/gate" "$TESK_BIN" ssh >"$T/ssh.out" 2>&1 </dev/null &
ssh_pid=$!
for ((i = 0; i < 250; i++)); do
  [ -e "$T/gate.begun" ] && break
  sleep 0.02
done
[ -e "$T/gate.begun" ] || fail "the ssh session did not start: $(cat "$T/ssh.out")"
cd "$N"
PWD=$N run_tesk run true
expect_eq "busy: status" "$RC" 1
expect_eq "busy: error" "$ERR" "[ERROR] Directory $N was registered after the VM started, and another tesk command (run or ssh) is running in the VM, which a restart would end; once it has ended, run tesk again here or 'tesk stop' then 'tesk start' to share it $hint
"
expect_eq "busy: no boot" "$(calls qemu-system-x86_64)" 1
expect_eq "busy: the VM is the same" "$(cat "$STATE/vm.pid")" "$PID"
proc_alive "$PID" || fail "busy: the VM was stopped"
proc_alive "$ssh_pid" || fail "busy: the ssh session ended"
: >"$T/gate"
wait "$ssh_pid" || fail "the ssh session failed: $(cat "$T/ssh.out")"

# The session has ended: the VM restarts with the directory, then the run.
PWD=$N run_tesk run true
expect_eq "restart: status" "$RC" 0
expect_eq "restart: stderr" "$ERR" "[INFO] Restarting the VM to share $N, which was registered after it started: 9p cannot add a share to a running VM, and no other tesk command is running in it (vm.new_directories = \"restart\")
login diagnostics
"
expect_eq "restart: one more boot" "$(calls qemu-system-x86_64)" 2
expect_contains "restart: the new boot shares it" "$(qemu_args 2)" "mount_tag=ws_$HN,"
NEW_PID=$(cat "$STATE/vm.pid")
[ "$NEW_PID" != "$PID" ] && ! proc_alive "$PID" || fail "restart: the old VM still runs"
expect_eq "restart: remote line" "$(login_args | tail -n 1)" "$(remote_line "$HN" true)"
# A second run there needs no restart.
PWD=$N run_tesk run true
expect_eq "after the restart: status" "$RC" 0
expect_eq "after the restart: no boot" "$(calls qemu-system-x86_64)" 2

# A session that starts while a restart is under way waits for the new boot
# instead of reaching the VM being stopped (held here in its flush).
N2="$T/newer"
mkdir -p "$N2"
cd "$N2"
PWD=$N2 FAKE_FLUSH_GATE="$T/flush" "$TESK_BIN" run true >"$T/restart.out" 2>&1 </dev/null &
restart_pid=$!
for ((i = 0; i < 250; i++)); do
  [ -e "$T/flush.begun" ] && break
  sleep 0.02
done
[ -e "$T/flush.begun" ] || fail "the restart did not reach the stop: $(cat "$T/restart.out")"
logins=$(login_calls)
cd "$T"
"$TESK_BIN" ssh -c true >"$T/ssh2.out" 2>&1 </dev/null &
ssh_pid=$!
for ((i = 0; i < 250; i++)); do
  grep -qF 'Waiting for another tesk command' "$T/ssh2.out" || ! proc_alive "$ssh_pid" && break
  sleep 0.02
done
expect_eq "during the restart: no login" "$(login_calls)" "$logins"
: >"$T/flush"
wait "$restart_pid" || fail "the restart failed: $(cat "$T/restart.out")"
wait "$ssh_pid" || fail "the session after the restart failed: $(cat "$T/ssh2.out")"
expect_contains "the session waited" "$(cat "$T/ssh2.out")" "[INFO] Waiting for another tesk command to finish..."
expect_eq "both logged in after the restart" "$(login_calls)" "$((logins + 2))"
expect_eq "restarted once more" "$(calls qemu-system-x86_64)" 3
