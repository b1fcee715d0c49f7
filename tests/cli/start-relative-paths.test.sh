# A relative HOME, no HOME, or a relative XDG directory: every path tesk
# hands to qemu-img and QEMU is absolute, made so against the working
# directory; the VM it started is then found by status and stopped.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
ABS_HOME=$HOME

# Each case: a name, then the environment as NAME=VALUE words (an empty
# value unsets the variable), run from $T/NAME; the data and state
# directories that tesk should end up using, relative to that directory.
cases=(
  "rel-home|HOME=h|h/.local/share/tesk|h/.local/state/tesk"
  "no-home|HOME=|.local/share/tesk|.local/state/tesk"
  "rel-state|XDG_STATE_HOME=st|$ABS_HOME/.local/share/tesk|st/tesk"
  "rel-data|XDG_DATA_HOME=../rel-data/d|../rel-data/d/tesk|$ABS_HOME/.local/state/tesk"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name env data state <<<"$c"
  dir="$T/$name"
  mkdir -p "$dir"
  cd "$dir"
  export HOME=$ABS_HOME
  unset XDG_DATA_HOME XDG_STATE_HOME
  for kv in $env; do
    if [ -n "${kv#*=}" ]; then export "${kv?}"; else unset "${kv%%=*}"; fi
  done
  abs() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$dir" "$1" ;; esac; }
  mkdir -p "$data"
  : >"$data/base.qcow2"
  rm -f "$CALLS/qemu-img" "$CALLS/qemu-system-x86_64"

  run_tesk start
  [ "$RC" = 0 ] || fail "$name: start: $ERR"
  expect_eq "$name: qemu-img paths" "$(call_args qemu-img | tail -n 3)" "-b
$(abs "$data")/base.qcow2
$(abs "$state")/tesk-dev.qcow2"
  args=$(qemu_args)
  expect_eq "$name: pidfile" "$(grep -A1 -x -- -pidfile <<<"$args" | tail -n 1)" "$(abs "$state")/vm.pid"
  expect_contains "$name: disk" "$args" "file=$(abs "$state")/tesk-dev.qcow2,if=virtio"
  expect_contains "$name: serial" "$args" "file:$(abs "$state")/serial.log"
  # Every share path, the caches' included, is absolute.
  grep '^local,path=' <<<"$args" >"$T/shares"
  expect_eq "$name: shares" "$(wc -l <"$T/shares")" "4"
  if grep -v '^local,path=/' "$T/shares"; then fail "$name: relative share path"; fi
  expect_eq "$name: overlay made" "$(ls "$(abs "$state")/tesk-dev.qcow2")" "$(abs "$state")/tesk-dev.qcow2"

  run_tesk status
  expect_contains "$name: status" "$OUT" "VM Status: Running"
  run_tesk stop
  [ "$RC" = 0 ] || fail "$name: stop: $ERR"
  run_tesk status
  expect_contains "$name: status after stop" "$OUT" "VM Status: Stopped"
done
