#!/bin/bash
# The completion scripts really complete subcommands and options in bash,
# zsh and fish, calling back into the hidden __complete command.
source "$(dirname "$0")/lib.sh"

for shell in zsh fish; do
  command -v "$shell" >/dev/null || skip "$shell is not installed; this test drives its completion"
done

# The scripts call the program by the name typed on the command line.
mkdir -p "$T/bin"
ln -s "$(readlink -f "$TESK_BIN")" "$T/bin/tesk"
export PATH="$T/bin:$PATH"

for shell in bash zsh fish powershell; do
  run_tesk completion "$shell"
  expect_eq "completion $shell status" "$RC" 0
  expect_eq "completion $shell stderr" "$ERR" ""
  [ -n "$OUT" ] || fail "completion $shell printed nothing"
  printf '%s' "$OUT" >"$T/script.$shell"
done

# The callback itself: candidate, tab, description.
run_tesk __complete st
expect_eq "__complete st" "$OUT" $'start\tStart the VM\nstatus\tShow VM status\nstop\tStop the VM\n'
run_tesk __complete ssh --c
expect_eq "__complete ssh --c" "$OUT" $'--command\tCommand to run instead of interactive shell\n'

all_commands=$'apply\nclean\ncompletion\ndiff\ndiscard\nhelp\nrebuild\nreset\nrun\nssh\nstart\nstatus\nstop'
# Each case: the words on the line (the last is being completed) and the
# candidates the shell must offer, sorted.
cases=(
  "tesk st|"$'start\nstatus\nstop'
  "tesk ssh --c|--command"
  "tesk |$all_commands"
  "tesk ssh -|"$'--command\n--help\n-c\n-h'
  "tesk completion |"$'bash\nfish\npowershell\nzsh'
  "tesk run --h|--help"
  "tesk -h re|"$'rebuild\nreset'
)

# --- bash: drive the registered function through COMP_WORDS/COMP_CWORD,
# with and without the bash-completion package's helpers.
cat >"$T/drive.bash" <<'DRIVE'
[ "$1" = with ] && source /usr/share/bash-completion/bash_completion
source "$2"
line=$3
read -r -a COMP_WORDS <<<"$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
registration=$(complete -p tesk)
fn=${registration##*-F }
fn=${fn%% *}
COMPREPLY=()
"$fn" tesk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}" | sort
DRIVE
modes=(without)
[ -f /usr/share/bash-completion/bash_completion ] && modes+=(with)
for mode in "${modes[@]}"; do
  for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    got=$(bash --norc --noprofile "$T/drive.bash" "$mode" "$T/script.bash" "$line")
    expect_eq "bash ($mode bash-completion) '$line'" "$got" "$want"
  done
done
run_tesk completion bash
expect_contains "bash registration" "$OUT" "complete -o default -F"

# --- fish: its own completion engine, `complete -C`.
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  got=$(fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$T/script.fish" "$line" | cut -f1 | sort)
  expect_eq "fish '$line'" "$got" "$want"
done
got=$(fish --no-config -c 'source $argv[1]; complete -C "tesk sta"' "$T/script.fish")
expect_eq "fish descriptions" "$got" $'start\tStart the VM\nstatus\tShow VM status'

# --- zsh: an interactive zsh in a pseudo-terminal with the completion
# system loaded; a wrapper around compadd records the matches that zsh
# itself accepted for the word under the cursor.
cat >"$T/drive.zsh" <<'DRIVE'
zmodload zsh/zpty || exit 77
script=$1 out=$2 line=$3
: >"$out"
zpty z zsh -f -i
# Type each line only once the prompt is back; the prompt is set so that
# the echo of the typed text cannot be taken for it.
ready() { local buf; zpty -r z buf '*RE?DY>*' }
zpty -w z "PS1='RE''ADY>'; bindkey -e; autoload -Uz compinit && compinit -u -D"
ready
zpty -w z "source ${(q)script}"
ready
zpty -w z "compadd() { if (( \${@[(I)-[OAD]]} )); then builtin compadd \"\$@\"; return; fi; local -a m; builtin compadd -O m \"\$@\"; print -rl -- \"\${m[@]}\" >>${(q)out}; builtin compadd \"\$@\"; }"
ready
zpty -n -w z "$line"$'\t'
# Wait for the first matches (every case has some), then clear the line.
for i in {1..200}; do
  while zpty -rt z chunk 2>/dev/null; do :; done
  [[ -s $out ]] && break
  sleep 0.05
done
zpty -n -w z $'\x15'
zpty -w z "print"
ready
zpty -d z
DRIVE
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  rc=0
  timeout 30 zsh -f "$T/drive.zsh" "$T/script.zsh" "$T/zsh.out" "$line" || rc=$?
  [ "$rc" -ne 77 ] || skip "zsh has no zsh/zpty module to drive its completion"
  [ "$rc" -eq 0 ] || fail "zsh driver for '$line' (status $rc)"
  got=$(grep -v '^$' "$T/zsh.out" | sort -u || true)
  expect_eq "zsh '$line'" "$got" "$want"
done

# --- powershell is not installed here: check the script's shape.
ps=$(cat "$T/script.powershell")
expect_contains "powershell registration" "$ps" "Register-ArgumentCompleter -CommandName 'tesk' -Native"
expect_contains "powershell callback" "$ps" '& $program __complete @prior $current'
expect_contains "powershell results" "$ps" "[System.Management.Automation.CompletionResult]::new("
