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

# image_identity FILE: the file's inode, modification time and size. The test
# flake copies an image by its path at build time, so nix keys the build by
# the path alone; a stamp with this in it builds again when another file
# (a rebuilt or copied image) takes that path.
image_identity() { stat -L -c '%i-%Y-%s' "$1"; }

# web_port LOG: the port of a `python3 -m http.server` that logs to LOG, once
# it has said it (within about 10 s); status 1 when it never does.
web_port() {
  local i port
  for ((i = 0; i < 200; i++)); do
    port=$(grep -o 'port [0-9]*' "$1" 2>/dev/null | grep -o '[0-9]*$') && { echo "$port"; return 0; }
    sleep 0.05
  done
  return 1
}
