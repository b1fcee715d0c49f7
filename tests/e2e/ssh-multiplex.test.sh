#!/bin/bash
# vm.ssh_multiplex on a real guest: the boot leaves one control master
# (socket 0600), run and ssh -c go through it with their exit statuses, -t
# on a pseudo-terminal, files written in the guest seen on the host, 20
# parallel runs over the one connection, output into a pipe and a command
# substitution that end; a killed master is replaced; stop ends it. Where
# KVM cannot run the guest the boot uses accel = "tcg" from the settings
# file, with nothing in front of QEMU on PATH.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

fail() { tesk_guest_fail "$@"; }
state="$HOME/.local/state/tesk"
# The control socket, in tesk's socket directory, named by the state dir.
sock_dir="$XDG_RUNTIME_DIR/tesk"
mkdir -p "$HOME/.config/tesk"
if [[ "$TESK_GUEST_ACCEL" == tcg ]]; then
  printf '[vm]\nssh_multiplex = true\naccel = "tcg"\n' >"$HOME/.config/tesk/tesk.toml"
  unset TESK_ACCEL
else
  printf '[vm]\nssh_multiplex = true\n' >"$HOME/.config/tesk/tesk.toml"
fi

# PIDs of ssh processes whose command line names this HOME's control socket.
masters() {
  local d cmd
  for d in /proc/[0-9]*; do
    cmd="$(tr '\0' ' ' 2>/dev/null <"$d/cmdline")" || continue
    [[ "$cmd" == "ssh "*"ControlMaster=yes"*"ControlPath=$sock_dir/"*"-ssh.sock "* ]] && tesk_guest_alive "${d#/proc/}" && printf '%s\n' "${d#/proc/}"
  done
  return 0
}

P="$HOME/project"
mkdir -p "$P"
cd "$P" || fail "cd"
tesk_start_retry >/dev/null || fail "start"
sock=$(echo "$sock_dir"/*-ssh.sock)
if [[ "$TESK_GUEST_ACCEL" == tcg ]]; then
  vm="$(tesk_guest_vm_pid)" || fail "no VM"
  [[ "$(tr '\0' ' ' <"/proc/$vm/cmdline")" == *"-accel tcg -cpu max "* ]] || fail "QEMU not started with -accel tcg -cpu max"
  [[ "$(readlink -f "$(command -v qemu-system-x86_64)")" != "$TESK_SOURCE_DIR"/* ]] || fail "a wrapper is in front of QEMU"
fi
[[ -S "$sock" ]] || fail "no control socket after the boot"
[[ "$(stat -c %a "$sock")" == 600 ]] || fail "socket mode $(stat -c %a "$sock")"
m1="$(masters)"
[[ -n "$m1" && "$(wc -l <<<"$m1")" == 1 ]] || fail "masters after the boot: '$m1'"
# The directory was registered before this boot? No: register it, reboot.
tesk run true 2>/dev/null && fail "an unshared directory was accepted"
tesk stop >/dev/null || fail "stop"
[[ -z "$(masters)" ]] || fail "master outlived stop: $(masters)"
[[ ! -e "$sock" ]] || fail "socket left after stop"
tesk_start_retry >/dev/null || fail "second start"
m1="$(masters)"
[[ -n "$m1" ]] || fail "no master after the second boot"

# The master's own connection: sessions over it share its client address.
conn="$(tesk run 'echo $SSH_CONNECTION')" || fail "run over the master"
[[ -n "$conn" ]] || fail "no SSH_CONNECTION"

for c in "true|0" "false|1" "exit 7|7" "kill -9 \$\$|255"; do
  tesk run "${c%|*}"
  rc=$?
  ((rc == ${c#*|})) || fail "run '${c%|*}': status $rc, want ${c#*|}"
done
out="$(tesk ssh -c 'echo $SSH_CONNECTION; exit 4')"
rc=$?
((rc == 4)) || fail "ssh -c: status $rc"
[[ "$out" == "$conn" ]] || fail "ssh -c not over the master: '$out' vs '$conn'"

tesk run 'echo made in the guest >made.txt' || fail "write"
[[ "$(cat "$P/made.txt")" == "made in the guest" ]] || fail "file not seen on the host"

# -t on a terminal: the command sees a pseudo-terminal in the guest.
tty_out="$(script -qec "$TESK_BIN run tty" /dev/null </dev/null | tr -d '\r')"
# (script echoes the end of its empty input as ^@ or ^D before the output.)
[[ "$tty_out" =~ /dev/pts/[0-9]+$ ]] || fail "run on a terminal: '$tty_out'"
[[ "$(tesk run tty </dev/null)" == "not a tty" ]] || fail "run without a terminal got one"

# Nothing of the master keeps a pipe or a substitution open.
got="$(timeout 60 "$TESK_BIN" run echo substituted)" || fail "substitution: status $?"
[[ "$got" == substituted ]] || fail "substitution: '$got'"
got="$(timeout 60 "$TESK_BIN" run echo piped | cat)"
[[ "$got" == piped ]] || fail "pipe: '$got'"

# 20 at once, all over the master's connection.
for i in $(seq 20); do
  (tesk run 'echo $SSH_CONNECTION' >"$HOME/par.$i" 2>&1; echo $? >"$HOME/par.$i.rc") &
done
wait
for i in $(seq 20); do
  [[ "$(cat "$HOME/par.$i.rc")" == 0 ]] || fail "parallel run $i: status $(cat "$HOME/par.$i.rc"): $(cat "$HOME/par.$i")"
  # Runs that found the registry lock busy say so first; that line aside,
  # the output is the master's connection.
  got="$(grep -vxF '[INFO] Waiting for another tesk command to finish...' "$HOME/par.$i")"
  [[ "$got" == "$conn" ]] || fail "parallel run $i not over the master: $(cat "$HOME/par.$i")"
done
[[ "$(masters)" == "$m1" ]] || fail "master replaced during the parallel runs"

# A killed master: the next run still succeeds and a new master takes over.
kill "$m1"
for ((i = 0; i < 50; i++)); do tesk_guest_alive "$m1" || break; sleep 0.1; done
out="$(tesk run 'echo $SSH_CONNECTION; exit 5')"
rc=$?
((rc == 5)) || fail "run after the master was killed: status $rc"
m2="$(masters)"
[[ -n "$m2" && "$m2" != "$m1" ]] || fail "no new master: '$m2'"
[[ "$(tesk run 'echo $SSH_CONNECTION')" == "$out" ]] || fail "next run not over the new master"

# Stop ends the master and removes the socket.
tesk stop >/dev/null || fail "stop"
[[ -z "$(masters)" ]] || fail "master outlived stop: $(masters)"
[[ ! -e "$sock" ]] || fail "socket left after stop"
echo "PASS: ssh multiplex"
