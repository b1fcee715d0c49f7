# vm.accel and TESK_ACCEL with stand-ins: the accelerator and CPU pair of
# the QEMU command line, and the refusal of other values before anything runs.
. "$(dirname "$0")/lib.sh"
use_vm_stubs
mkdir -p "$CONF"

# accel_pair: the values after -accel and -cpu in QEMU's last call.
accel_pair() {
  qemu_args "$(calls qemu-system-x86_64)" | awk 'p=="-accel"||p=="-cpu"{printf "%s ", $0} {p=$0}'
}
boot() {
  run_tesk start
  expect_eq "$1: status" "$RC" 0
  kill "$(cat "$STATE/vm.pid")"
  rm -f "$STATE/vm.pid" "$STATE/ssh.port"
}

cases=(
  "no setting||kvm host "
  "file tcg|tcg|tcg max "
  "file kvm|kvm|kvm host "
)
for c in "${cases[@]}"; do
  IFS='|' read -r name file want <<<"$c"
  if [ -n "$file" ]; then printf '[vm]\naccel = "%s"\n' "$file" >"$CONF/tesk.toml"; else rm -f "$CONF/tesk.toml"; fi
  boot "$name"
  expect_eq "$name: pair" "$(accel_pair)" "$want"
done

# The variable wins over the file, both ways.
printf '[vm]\naccel = "kvm"\n' >"$CONF/tesk.toml"
TESK_ACCEL=tcg boot "variable tcg"
expect_eq "variable tcg: pair" "$(accel_pair)" "tcg max "
printf '[vm]\naccel = "tcg"\n' >"$CONF/tesk.toml"
TESK_ACCEL=kvm boot "variable kvm"
expect_eq "variable kvm: pair" "$(accel_pair)" "kvm host "

# Other values: one error naming the key and the accepted values; QEMU never runs.
launched=$(calls qemu-system-x86_64)
printf '[vm]\naccel = "hvf"\n' >"$CONF/tesk.toml"
for cmd in start "run true" "ssh -c true"; do
  # shellcheck disable=SC2086
  run_tesk $cmd
  expect_eq "file hvf, $cmd: status" "$RC" 1
  expect_eq "file hvf, $cmd: error" "$ERR" "[ERROR] failed to parse config file $CONF/tesk.toml: vm.accel must be \"kvm\" or \"tcg\", not \"hvf\"
"
done
rm -f "$CONF/tesk.toml"
TESK_ACCEL=tgc run_tesk start
expect_eq "variable tgc: status" "$RC" 1
expect_eq "variable tgc: error" "$ERR" "[ERROR] TESK_ACCEL must be \"kvm\" or \"tcg\", not \"tgc\"
"
expect_eq "no launch for a bad value" "$(calls qemu-system-x86_64)" "$launched"
