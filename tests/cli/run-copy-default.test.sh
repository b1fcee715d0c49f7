#!/bin/bash
# vm.workspace = "copy" makes run take the copy: no registration, no share,
# the first copy's line to the guest with the archive on its standard input;
# --shared runs in the shared directory all the same. A guest whose answer
# is not a listing is refused as such.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image

P="$T/proj"
mkdir -p "$P"
cd "$P"
export PWD
echo data >file.txt
H=$(ws_hash "$P")
mkdir -p "$HOME/.config/tesk"
printf '[vm]\nworkspace = "copy"\n' >"$HOME/.config/tesk/tesk.toml"

run_tesk run true
expect_eq "copy by default: status" "$RC" 1
expect_contains "copy by default: stderr" "$ERR" "[ERROR] the guest's listing of its copy is unusable: "
[ ! -e "$STATE/workspaces.json" ] || ! grep -q "\"host_path\": \"$P\"" "$STATE/workspaces.json" \
  || fail "the copy registered the directory"
expect_eq "the VM booted" "$(calls qemu-system-x86_64)" 1
case "$(qemu_args)" in *"path=$P,"*) fail "the VM shares the copied directory" ;; esac
line=$(call_args sshpass "$(calls sshpass)" | tail -n 1)
expect_contains "first copy's line" "$line" "rm -rf '/var/lib/tesk/copies/$H' && mkdir -p '/var/lib/tesk/copies/$H' && cd '/var/lib/tesk/copies/$H' && tar -x"
expect_eq "archive on standard input" "$(tail -n 1 "$TESK_TEST_CALLS/login-stdin")" "stdin=other"
[ ! -e "$STATE/copies/$H.json" ] || fail "a failed first copy left a record"

# The shared way registers the directory, which the VM booted for the copy
# does not share.
run_tesk run --shared true
expect_eq "shared: status" "$RC" 1
expect_contains "shared: stderr" "$ERR" "was registered after the VM started"
grep -q "\"host_path\": \"$P\"" "$STATE/workspaces.json" || fail "--shared did not register"
