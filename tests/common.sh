# shellcheck shell=bash
# Helpers shared by the command-line tests (tests/cli/lib.sh), the
# end-to-end tests (tests/guest/env.sh) and the benchmarks; both of those
# source this file, so a test script gets it from either.

# proc_alive PID: succeeds while the process runs. An ended process that no
# one has reaped yet (a zombie) counts as gone.
proc_alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ "${stat%% *}" != [ZX] ]]
}

# tesk_state_dir: tesk's state directory under the current HOME (XDG state
# home unset), where the PID, port and serial log files are.
tesk_state_dir() { printf '%s/.local/state/tesk\n' "$HOME"; }
