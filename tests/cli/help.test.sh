#!/bin/bash
# The help of every command, byte for byte, by every way of asking for it;
# the handler never runs.
source "$(dirname "$0")/lib.sh"

# Stand-ins for every program a handler could start; none may run.
for prog in qemu-system-x86_64 qemu-img nix ssh sshpass nc cp; do stub "$prog"; done

root_help=$'TESK is a lightweight CLI tool for running commands in an isolated \nNixOS VM with persistent state and shared caches.\n\nProvides VM isolation with transparent workspace mounting and shared build caches.\n\nUsage:\n  tesk [command]\n\nAvailable Commands:\n  apply       Write the changes in the VM copy into the directory\n  clean       Remove all TESK data\n  completion  Generate the autocompletion script for the specified shell\n  diff        Show what commands changed in the VM copy\n  discard     Throw the VM copy of the directory away\n  help        Help about any command\n  rebuild     Rebuild the base VM image\n  reset       Reset VM to fresh state\n  run         Run a command in the VM workspace\n  ssh         SSH into the VM\n  start       Start the VM\n  status      Show VM status\n  stop        Stop the VM\n\nFlags:\n  -h, --help      help for tesk\n  -v, --version   version for tesk\n\nUse "tesk [command] --help" for more information about a command.\n'

# The subcommands without options of their own: description, then usage.
declare -A desc=(
  [start]=$'Start the TESK virtual machine.\n\nCreates base image and overlay if they don\'t exist.\nMounts all registered workspaces and cache directories.\nWaits for SSH to become available.'
  [stop]=$'Gracefully shut down the running VM.\n\nSends ACPI shutdown signal and waits up to 30 seconds.\nForce kills if timeout is exceeded.'
  [status]=$'Display VM state, SSH port, and mounted workspaces.\n\nShows current running state, PID, SSH connection info,\nand list of registered workspaces.'
  [rebuild]=$'Rebuild the base VM image from the NixOS flake.\n\nRuns \'nix build\' on ~/.config/tesk/flake and copies\nthe result to the base image location.\n\nIf the flake doesn\'t exist, the default flake will be\ncopied to ~/.config/tesk/flake first.\n\nIf the VM is running, you\'ll need to restart it to\nuse the new image.'
  [reset]=$'Delete the VM overlay and workspace registry.\n\nThis returns the VM to a clean state based on the base image.\nThe base image itself is not deleted.\n\nAll cache directories are preserved.'
  [clean]=$'Completely remove all TESK state, images, and caches.\n\nThis is a destructive operation that removes:\n- Base image\n- VM overlay and state\n- Build caches (cargo, pnpm, sccache)\n- Configuration and flake\n\nWARNING: This cannot be undone!'
)
declare -A help
for cmd in "${!desc[@]}"; do
  help[$cmd]="${desc[$cmd]}"$'\n\nUsage:\n  tesk '"$cmd"$' [flags]\n\nFlags:\n  -h, --help   help for '"$cmd"$'\n'
done
help[ssh]=$'Open an SSH session to the running VM.\n\nBy default opens an interactive shell.\nUse -c to run a single command.\n\nUsage:\n  tesk ssh [flags]\n\nFlags:\n  -c, --command string   Command to run instead of interactive shell\n  -h, --help             help for ssh\n'
help[run]=$'Execute a command in the VM at the current directory.\n\nThe current directory is automatically registered as a workspace\nand mounted into the VM. The command runs in the mounted workspace.\n\nUsage:\n  tesk run <command> [args...] [flags]\n\nFlags:\n      --copy     Run in a copy of the directory on the VM disk (see diff, apply)\n  -h, --help     help for run\n      --shared   Run in the directory shared into the VM (over vm.workspace)\n'

# expect_help WANT ARGS...: tesk ARGS prints WANT on stdout, nothing else.
expect_help() {
  local want=$1
  shift
  run_tesk "$@"
  expect_eq "tesk $* stdout" "$OUT" "$want"
  expect_eq "tesk $* stderr" "$ERR" ""
  expect_eq "tesk $* status" "$RC" 0
}

expect_help "$root_help"
expect_help "$root_help" -h
expect_help "$root_help" --help
expect_help "$root_help" help
expect_help "$root_help" -h -v  # help comes first

for cmd in start stop status ssh run rebuild reset clean; do
  expect_help "${help[$cmd]}" "$cmd" -h
  expect_help "${help[$cmd]}" "$cmd" --help
  expect_help "${help[$cmd]}" help "$cmd"
  expect_help "${help[$cmd]}" "$cmd" some words -h
done

# The help option anywhere before "--", among option values too.
expect_help "${help[run]}" run make -h
expect_help "${help[run]}" run make --help test
expect_help "${help[run]}" -h run
expect_help "${help[ssh]}" ssh -c ls -h
expect_help "${help[ssh]}" ssh -hc ls
expect_help "${help[ssh]}" ssh --command=ls --help

# The parser's own commands.
help_help=$'Help shows the help of any command.\nType tesk help [path to command] for its details.\n\nUsage:\n  tesk help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n'
expect_help "$help_help" help help
expect_help "$help_help" help -h

completion_help=$'Generate the autocompletion script for tesk for the specified shell.\nSee each sub-command\'s help for details on how to use the generated script.\n\nUsage:\n  tesk completion [command]\n\nAvailable Commands:\n  bash        Generate the autocompletion script for bash\n  fish        Generate the autocompletion script for fish\n  powershell  Generate the autocompletion script for powershell\n  zsh         Generate the autocompletion script for zsh\n\nFlags:\n  -h, --help   help for completion\n\nUse "tesk completion [command] --help" for more information about a command.\n'
expect_help "$completion_help" completion
expect_help "$completion_help" completion -h
expect_help "$completion_help" help completion

bash_help=$'Generate the autocompletion script for the bash shell.\n\nTo load completions in your current shell session:\n\n\tsource <(tesk completion bash)\n\nTo load completions for every new session, save the output to\n~/.local/share/bash-completion/completions/tesk (needs the\nbash-completion package).\n\nUsage:\n  tesk completion bash [flags]\n\nFlags:\n  -h, --help   help for bash\n'
expect_help "$bash_help" completion bash -h
expect_help "$bash_help" help completion bash

# An unknown help topic: say so, then show the usage of the top level.
root_usage=${root_help#*$'\n\nUsage:'}
expect_help $'Unknown help topic "nosuch"\nUsage:'"$root_usage" help nosuch
expect_help $'Unknown help topic "__complete"\nUsage:'"$root_usage" help __complete

# Nothing but help reached the terminal: no handler ran.
[ -z "$(ls "$CALLS")" ] || fail "a program was started: $(ls "$CALLS")"
[ ! -e "$STATE" ] || fail "the state directory was created"
