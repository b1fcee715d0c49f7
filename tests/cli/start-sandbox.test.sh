#!/bin/bash
# Start and status with the sandbox keys: the SSH port search steps over
# forwarded ports; a forwarded port already taken is one error naming the
# key, before QEMU runs (or when QEMU finds it taken, without the retries of
# the SSH race); a privileged one says so; "allowlist" writes the proxy's
# settings and hands QEMU the proxy command; status shows the policy and the
# forwards only when set.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"

fresh() {
  kill_fake_vms
  rm -rf "$HOME" "$CALLS"
  mkdir -p "$HOME" "$CALLS" "$CONF"
  vm_stubs
  base_image
  printf '%s\n' "$@" >"$CONF/tesk.toml"
}
netdev() { qemu_args "${1:-1}" | grep '^user,id=n0,'; }

# The SSH search skips a forwarded port (2222 to 2299 answer on nc).
fresh '[vm]' 'forward = ["2300:80", "8080"]'
export FAKE_NC_TAKEN="$(seq -s ' ' 2222 2299)"
run_tesk start
expect_eq "forward: status" "$RC" 0
expect_eq "forward: netdev" "$(netdev)" \
  "user,id=n0,hostfwd=tcp:127.0.0.1:2301-:22,hostfwd=tcp:127.0.0.1:2300-:80,hostfwd=tcp:127.0.0.1:8080-:8080"
expect_eq "forward: port file" "$(cat "$STATE/ssh.port")" 2301
run_tesk status
expect_contains "forward: status lines" "$OUT" $'SSH Port: 2301\nForwarded ports: 127.0.0.1:2300->80 127.0.0.1:8080->8080\n\nMounted Workspaces:'
unset FAKE_NC_TAKEN

# A host port something listens on: the error, and nothing is run.
holder_port_file="$T/holder.port"
python3 -c '
import os, socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1])); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(120)' "$holder_port_file" &
holder=$!
on_exit "kill $holder"
for ((i = 0; i < 100; i++)); do [ -s "$holder_port_file" ] && break; sleep 0.05; done
taken=$(cat "$holder_port_file")
fresh '[vm]' "forward = [\"$taken:3000\"]"
run_tesk start
expect_eq "taken: status" "$RC" 1
expect_eq "taken: error" "$ERR" "[ERROR] vm.forward: host port $taken (forwarded to guest port 3000) is already in use on 127.0.0.1
"
expect_eq "taken: QEMU runs" "$(calls qemu-system-x86_64)" 0
expect_eq "taken: ports probed" "$(calls nc)" 0

# A privileged host port, for a user who may not bind one (root without
# CAP_NET_BIND_SERVICE): the cause and the lowest port this user may bind,
# before QEMU runs; port 22 also when sshd listens on it.
lowest=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)
unprivileged=()
((EUID != 0)) || unprivileged=(setpriv --bounding-set=-net_bind_service --inh-caps=-net_bind_service)
for spec in 80 22:2022 1023:80; do
  host=${spec%%:*}
  guest=${spec#*:}
  ((host < lowest)) || continue
  fresh '[vm]' "forward = [\"$spec\"]"
  set +e
  "${unprivileged[@]}" "$TESK_BIN" start >"$T/stdout" 2>"$T/stderr" </dev/null
  RC=$?
  set -e
  _read_outputs
  expect_eq "privileged $spec: status" "$RC" 1
  expect_eq "privileged $spec: error" "$ERR" "[ERROR] vm.forward: host port $host (forwarded to guest port $guest) is a privileged port: this user may bind ports from $lowest on here (net.ipv4.ip_unprivileged_port_start = $lowest); forward a higher host port, such as \"$((host + 8000 > lowest ? host + 8000 : lowest)):$guest\"
"
  expect_eq "privileged $spec: QEMU runs" "$(calls qemu-system-x86_64)" 0
done

# Taken between the check and QEMU's bind: the same error, no retry.
fresh '[vm]' 'forward = ["40123:3000"]'
export FAKE_QEMU_MODE=fail
export FAKE_QEMU_STDERR="qemu-system-x86_64: -netdev user,id=n0: Could not set up host forwarding rule 'tcp:127.0.0.1:40123-:3000'"
run_tesk start
expect_eq "race: status" "$RC" 1
expect_eq "race: error" "$ERR" "[ERROR] vm.forward: host port 40123 (forwarded to guest port 3000) is already in use on 127.0.0.1
"
expect_eq "race: QEMU runs" "$(calls qemu-system-x86_64)" 1
unset FAKE_QEMU_MODE FAKE_QEMU_STDERR

# "allowlist": the proxy's settings file, the command QEMU runs for each
# connection (this very binary), the firmware entry; "none" only restricts.
fresh '[vm]' 'network = "allowlist"' 'allow = ["*.example.com", "10.0.2.2:8000"]' \
  'egress_resolve = ["a.test:80:127.0.0.1"]' 'memory_reclaim = true' 'discard = true'
run_tesk start
expect_eq "allowlist: status" "$RC" 0
expect_eq "allowlist: settings" "$(cat "$STATE/egress.conf")" "allow *.example.com
allow 10.0.2.2:8000
resolve a.test:80:127.0.0.1
log $STATE/egress.log
slots $STATE/egress-slots"
expect_eq "allowlist: settings mode" "$(stat -c %a "$STATE/egress.conf")" 600
bin=$(readlink -f "$TESK_BIN")
expect_eq "allowlist: netdev" "$(netdev)" \
  "user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22,restrict=on,guestfwd=tcp:10.0.2.100:3128-cmd:'$bin' egress-proxy '$STATE/egress.conf'"
expect_eq "allowlist: drive" "$(qemu_args | grep '^file=.*qcow2')" \
  "file=$STATE/tesk-dev.qcow2,if=virtio,format=qcow2,discard=unmap,detect-zeroes=unmap"
expect_eq "allowlist: extras" "$(qemu_args | grep -E '^name=opt/tesk/|balloon')" \
  "name=opt/tesk/egress,string=http://10.0.2.100:3128
name=opt/tesk/discard,string=1
virtio-balloon-pci,free-page-reporting=on"
run_tesk status
expect_contains "allowlist: status" "$OUT" \
  $'\nNetwork: allowlist (*.example.com, 10.0.2.2:8000; log '"$STATE"$'/egress.log)\n\nMounted'

fresh '[vm]' 'network = "none"'
run_tesk start
expect_eq "none: netdev" "$(netdev)" "user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22,restrict=on"
[ ! -e "$STATE/egress.conf" ] || fail "none: proxy settings written"
run_tesk status
expect_contains "none: status" "$OUT" $'\nNetwork: none\n\nMounted'

# Unset keys, or a settings file that does not load: status as always.
for text in '[vm]' '[vm' ; do
  fresh "$text"
  run_tesk status
  expect_eq "status with '$text'" "$OUT" $'VM Status: Stopped\n\nMounted Workspaces:\n  (none)\n'
  expect_eq "status with '$text': stderr" "$ERR" ""
done
