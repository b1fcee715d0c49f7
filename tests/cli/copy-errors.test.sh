#!/bin/bash
# diff, apply and discard where no copy was taken, and run with both --copy
# and --shared: one [ERROR] line, status 1, nothing started or written.
source "$(dirname "$0")/lib.sh"

work="$T/project"
mkdir -p "$work"
cd "$work"
echo keep >file.txt

for cmd in diff apply discard; do
  run_tesk "$cmd"
  expect_eq "$cmd: status" "$RC" 1
  expect_eq "$cmd: stdout" "$OUT" ""
  expect_eq "$cmd: stderr" "$ERR" \
    "[ERROR] no copy of $work to $cmd: 'tesk run --copy CMD' takes one"$'\n'
done

run_tesk run --copy --shared true
expect_eq "both: status" "$RC" 1
expect_eq "both: stderr" "$ERR" "[ERROR] --copy and --shared cannot be used together"$'\n'

run_tesk diff --stat --name-status
expect_eq "two layouts: status" "$RC" 1
expect_eq "two layouts: stderr" "$ERR" "[ERROR] --stat and --name-status cannot be used together"$'\n'

# A settings value of another spelling names the key.
mkdir -p "$HOME/.config/tesk"
printf '[vm]\nworkspace = "copied"\n' >"$HOME/.config/tesk/tesk.toml"
run_tesk run --copy true
expect_eq "bad setting: status" "$RC" 1
expect_contains "bad setting: stderr" "$ERR" 'vm.workspace must be "shared" or "copy", not "copied"'
rm "$HOME/.config/tesk/tesk.toml"

expect_eq "nothing written" "$(ls -A "$work")" "file.txt"

# A directory removed on the host under the shell that is in it.
mkdir "$T/gone"
cd "$T/gone"
rmdir "$T/gone"
for cmd in diff apply discard; do
  run_tesk "$cmd"
  expect_eq "removed directory, $cmd: status" "$RC" 1
  expect_contains "removed directory, $cmd: stderr" "$ERR" "[ERROR] Failed to get current directory: "
done
cd "$work"
expect_eq "no qemu started" "$(calls qemu-system-x86_64)" 0
