#!/bin/bash
# Command lines that the parser accepts reach the handler unchanged by the
# parser: extra words, options before and after positionals, "--", a lone
# "-", and every way of giving the ssh command option its value.
source "$(dirname "$0")/lib.sh"

for prog in qemu-system-x86_64 qemu-img nix ssh sshpass nc cp; do stub "$prog"; done

# Extra words change nothing for commands that ignore them.
for cmd in status stop; do
  run_tesk "$cmd"
  alone_out=$OUT alone_err=$ERR alone_rc=$RC
  run_tesk "$cmd" extra words -
  expect_eq "$cmd extra stdout" "$OUT" "$alone_out"
  expect_eq "$cmd extra stderr" "$ERR" "$alone_err"
  expect_eq "$cmd extra status" "$RC" "$alone_rc"
done

# The parser's report starts with "Error: " and shows a usage block; a
# handler's failure is one "[ERROR] " line.
expect_accepted() {
  run_tesk "$@"
  case "$ERR" in
    Error:* | *$'\nError: '* | *Usage:*) fail "tesk $* was rejected by the parser: $ERR" ;;
  esac
  case "$OUT" in
    *Usage:*) fail "tesk $* printed help: $OUT" ;;
  esac
}

expect_accepted run -- ls -l
expect_accepted run ls -- -l --help
expect_accepted run -
expect_accepted run -- -
expect_accepted run -- --version
for form in "-c ls" "-cls" "-c=ls" "--command ls" "--command=ls" "--command=" \
  "-c ls -c pwd" "x -c ls y" "-c -x"; do
  # shellcheck disable=SC2086
  expect_accepted ssh $form
done
