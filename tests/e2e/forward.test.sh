#!/bin/bash
# vm.forward on a real guest: a web server started in the guest on port 8000
# answers on the host's 127.0.0.1 at the forwarded port, status lists the
# forward; a host port that is already taken is an error naming the port and
# the key, and nothing is booted.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

fail() { tesk_guest_fail "$@"; }
state="$HOME/.local/state/tesk"
conf="$HOME/.config/tesk/tesk.toml"
mkdir -p "$HOME/.config/tesk"

# Two free loopback ports of the host, and a listener holding the second.
read -r free taken < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); time.sleep(600)' "$taken" &
holder=$!
trap 'kill $holder 2>/dev/null; tesk_guest_cleanup' EXIT

printf '[vm]\nforward = ["%s:8000"]\n' "$free" >"$conf"
tesk_start_retry >/dev/null || fail "start with a forward failed"
out=$(tesk status)
[[ "$out" == *$'\nForwarded ports: 127.0.0.1:'"$free->8000"$'\n'* ]] || fail "status printed: $out"
tesk ssh -c 'mkdir -p /tmp/www && echo served-by-the-guest >/tmp/www/index.html && busybox httpd -p 8000 -h /tmp/www' \
  || fail "could not start the guest's web server"
out=$(curl -sS --max-time 30 "http://127.0.0.1:$free/index.html" 2>&1) || fail "forwarded port: $out"
[[ "$out" == served-by-the-guest ]] || fail "forwarded port gave: $out"
tesk stop >/dev/null || fail "stop failed"

# A taken host port: one error before the boot, no QEMU, no run-state files.
printf '[vm]\nforward = ["%s:80", "%s"]\n' "$free" "$taken" >"$conf"
out=$(tesk start 2>&1)
rc=$?
((rc == 1)) || fail "start with a taken port: status $rc: $out"
[[ "$out" == "[INFO] Starting VM..."$'\n'"[ERROR] vm.forward: host port $taken (forwarded to guest port $taken) is already in use on 127.0.0.1" ]] \
  || fail "start with a taken port printed: $out"
[[ ! -e "$state/vm.pid" && -z "$(tesk_guest_qemu_pids_with "file=$TESK_TEST_HOME/")" ]] \
  || fail "a VM was started although the port was taken"
echo "PASS forward"
