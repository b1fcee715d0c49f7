#!/bin/bash
# Every rejection of the parser, byte for byte: its report on standard
# error, then the error text once more; nothing on standard output; exit 1.
source "$(dirname "$0")/lib.sh"

for prog in qemu-system-x86_64 qemu-img nix ssh sshpass nc cp; do stub "$prog"; done

root_usage=$'Usage:\n  tesk [command]\n\nAvailable Commands:\n  apply       Write the changes in the VM copy into the directory\n  clean       Remove all TESK data\n  completion  Generate the autocompletion script for the specified shell\n  diff        Show what commands changed in the VM copy\n  discard     Throw the VM copy of the directory away\n  help        Help about any command\n  rebuild     Rebuild the base VM image\n  reset       Reset VM to fresh state\n  run         Run a command in the VM workspace\n  ssh         SSH into the VM\n  start       Start the VM\n  status      Show VM status\n  stop        Stop the VM\n\nFlags:\n  -h, --help      help for tesk\n  -v, --version   version for tesk\n\nUse "tesk [command] --help" for more information about a command.\n'
run_usage=$'Usage:\n  tesk run <command> [args...] [flags]\n\nFlags:\n      --copy     Run in a copy of the directory on the VM disk (see diff, apply)\n  -h, --help     help for run\n      --shared   Run in the directory shared into the VM (over vm.workspace)\n'
ssh_usage=$'Usage:\n  tesk ssh [flags]\n\nFlags:\n  -c, --command string   Command to run instead of interactive shell\n  -h, --help             help for ssh\n'
status_usage=$'Usage:\n  tesk status [flags]\n\nFlags:\n  -h, --help   help for status\n'

check() {
  local what=$1 want_err=$2
  expect_eq "$what stdout" "$OUT" ""
  expect_eq "$what stderr" "$ERR" "$want_err"
  expect_eq "$what status" "$RC" 1
}

# expect_usage_error USAGE TEXT ARGS...
expect_usage_error() {
  local usage=$1 text=$2
  shift 2
  run_tesk "$@"
  check "tesk $*" "Error: $text"$'\n'"$usage"$'\n'"$text"$'\n'
}

# expect_unknown TEXT ARGS...
expect_unknown() {
  local text=$1
  shift
  run_tesk "$@"
  check "tesk $*" "Error: $text"$'\n'"Run 'tesk --help' for usage."$'\n'"$text"$'\n'
}

# Unknown subcommands, with and without suggestions.
expect_unknown 'unknown command "foo" for "tesk"' foo
expect_unknown 'unknown command "foo" for "tesk"' foo --help
expect_unknown 'unknown command "foo" for "tesk"' -h foo start
expect_unknown $'unknown command "sta" for "tesk"\n\nDid you mean this?\n\tstart\n\tstop\n\tstatus\n\tssh\n' sta
expect_unknown $'unknown command "STAT" for "tesk"\n\nDid you mean this?\n\tstart\n\tstop\n\tstatus\n' STAT
expect_unknown $'unknown command "rn" for "tesk"\n\nDid you mean this?\n\trun\n' rn
expect_unknown $'unknown command "re" for "tesk"\n\nDid you mean this?\n\trun\n\trebuild\n\treset\n' re
expect_unknown $'unknown command "comp" for "tesk"\n\nDid you mean this?\n\tcompletion\n' comp
expect_unknown $'unknown command "clear" for "tesk"\n\nDid you mean this?\n\tclean\n' clear
expect_unknown 'unknown command "hlp" for "tesk"' hlp  # help is never suggested
expect_unknown 'unknown command "a \"b\"\\" for "tesk"' 'a "b"\'
expect_unknown 'unknown command "-v" for "tesk"' -- -v

# Options a command does not have.
expect_usage_error "$root_usage" "unknown flag: --foo" --foo
expect_usage_error "$root_usage" "unknown shorthand flag: 'x' in -x" -x
expect_usage_error "$status_usage" "unknown flag: --foo" status --foo=bar
expect_usage_error "$status_usage" "unknown flag: --foo" status a --foo b
expect_usage_error "$run_usage" "unknown shorthand flag: 'l' in -l" run ls -l
expect_usage_error "$run_usage" "unknown shorthand flag: 'l' in -lx" run ls -lx
expect_usage_error "$run_usage" "unknown shorthand flag: 'v' in -v" run -v ls
expect_usage_error "$ssh_usage" "unknown shorthand flag: 'x' in -x" ssh -x
expect_usage_error "$ssh_usage" "unknown flag: --cmd" ssh --cmd ls

# Options without their value.
expect_usage_error "$ssh_usage" "flag needs an argument: 'c' in -c" ssh -c
expect_usage_error "$ssh_usage" "flag needs an argument: 'c' in -hc" ssh -hc
expect_usage_error "$ssh_usage" "flag needs an argument: --command" ssh --command

# The argument rule of run.
expect_usage_error "$run_usage" "requires at least 1 arg(s), only received 0" run
expect_usage_error "$run_usage" "requires at least 1 arg(s), only received 0" run --

[ -z "$(ls "$CALLS")" ] || fail "a program was started: $(ls "$CALLS")"
