#!/bin/bash
# The manual pages the build writes: man renders both without a warning;
# tesk(1) has every command and option that completion offers, and no
# hidden command; every key tesk.toml(5) lists is one that tesk reads.
source "$(dirname "$0")/lib.sh"

build=$(cd "$(dirname "$TESK_BIN")/../.." && pwd)
[ -f "$build/CMakeCache.txt" ] && [ "$build/cmd/tesk/tesk" -ef "$TESK_BIN" ] ||
  skip "$TESK_BIN does not lie in a CMake build directory"
command -v man >/dev/null || skip "man is not installed (Debian: man-db, groff-base)"

for page in tesk.1 tesk.toml.5; do
  [ -s "$build/man/$page" ] || fail "the build wrote no $page"
  MANWIDTH=80 man --warnings=w -l "$build/man/$page" >"$T/$page.txt" 2>"$T/$page.err" ||
    fail "man -l $page failed: $(cat "$T/$page.err")"
  expect_eq "warnings rendering $page" "$(cat "$T/$page.err")" ""
done

# block HEADING FILE: the lines of a rendered subsection or section, from
# its heading to the next one.
block() {
  awk -v h="$1" 'found && (/^   tesk / || /^[A-Z]/) {exit}
                 !found && ($0 == h || index($0, h " ") == 1) {found = 1} found' "$2"
}

# Every command completion offers, down the tree, has its subsection in
# tesk(1), holding every option completion offers for it; the top-level
# options are under OPTIONS.
paths=("")
checked=0
while [ ${#paths[@]} -gt 0 ]; do
  path=${paths[0]}
  paths=("${paths[@]:1}")
  read -ra words <<<"$path"
  if [ -z "$path" ]; then
    section=$(block OPTIONS "$T/tesk.1.txt")
  else
    section=$(block "   tesk $path" "$T/tesk.1.txt")
    [ -n "$section" ] || fail "tesk(1) has no subsection for 'tesk $path'"
  fi
  options=$("$TESK_BIN" __complete "${words[@]}" - | cut -f1)
  [ -n "$options" ] || fail "completion offers no option for '$path'"
  for o in $options; do
    grep -qE -- "^ +(-[a-z], )?$o([ ,]|\$)|^ +$o, --" <<<"$section" ||
      fail "tesk(1) lacks $o under 'tesk $path': $section"
  done
  for sub in $("$TESK_BIN" __complete "${words[@]}" "" | cut -f1); do
    paths+=("${path:+$path }$sub")
  done
  checked=$((checked + 1))
done
[ "$checked" -ge 10 ] || fail "only $checked commands were found through completion"
for hidden in egress-proxy __complete; do
  ! grep -q -- "$hidden" "$T/tesk.1.txt" || fail "tesk(1) shows the hidden $hidden"
done
expect_contains "tesk(1) SEE ALSO" "$(grep -A1 '^SEE ALSO' "$T/tesk.1.txt")" "tesk.toml(5)"

# Each key of tesk.toml(5) is read by tesk: a table, which no key takes, is
# an error naming it.
keys=$(awk '/^[A-Z]/ {on = ($0 == "SETTINGS")} on && /^       [a-z_]+( |$)/ {print $1}' "$T/tesk.toml.5.txt")
[ "$(wc -l <<<"$keys")" -ge 10 ] || fail "tesk.toml(5) lists too few keys: $keys"
mkdir -p "$CONF"
for key in $keys; do
  printf '[vm]\n%s = {}\n' "$key" >"$CONF/tesk.toml"
  run_tesk start
  expect_eq "start with $key = {}" "$RC" 1
  expect_contains "start with $key = {}" "$ERR" "vm.$key must be"
done
