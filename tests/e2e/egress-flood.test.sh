#!/bin/bash
# A guest that opens 2,000 connections to the egress proxy and holds them,
# silent: the host's proxy processes stay under the limit of 32 plus a small
# margin throughout, the VM's own allowed requests go through while the
# connections are open and after, and once the guest closes them no proxy
# process is left. The log stays bounded.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
conf="$HOME/.config/tesk/tesk.toml"
mkdir -p "$HOME/www" "$HOME/.config/tesk" "$HOME/project"
printf 'hello from the host\n' >"$HOME/www/hello.txt"
(cd "$HOME/www" && exec python3 -u -m http.server --bind 127.0.0.1 0 >"$HOME/web.log" 2>&1) &
web_pid=$!
flood_pid=""
trap 'kill $web_pid $flood_pid 2>/dev/null; tesk_guest_cleanup' EXIT
web=$(web_port "$HOME/web.log") || fail "the host's web server did not start: $(cat "$HOME/web.log")"

cat >"$conf" <<TOML
[vm]
network = "allowlist"
allow = ["allowed.test:$web"]
egress_resolve = ["allowed.test:$web:127.0.0.1"]
TOML
cd "$HOME/project" || fail "cd"
rc=0
tesk_retry_boot "$HOME/err" tesk run true >/dev/null || rc=$?
((rc == 0)) || fail "boot: status $rc: $(cat "$HOME/err")"

me=$(id -u)
# This VM's proxies: other tests of the same user may run theirs meanwhile.
proxies() { pgrep -c -u "$me" -f -- " egress-proxy $state/egress.conf\$" || true; }
get() { tesk run -- curl -sS -f --max-time 60 "http://allowed.test:$web/hello.txt" 2>&1; }

# The guest's root opens 2,000 connections as fast as it can, keeps them
# open until /tmp/flood-stop appears, then closes them.
tesk run "ulimit -n 8192 && rm -f /tmp/flood-* && python3 -c '
import os, socket, time
conns, failed = [], 0
for i in range(2000):
    try:
        conns.append(socket.create_connection((\"10.0.2.100\", 3128), timeout=30))
    except OSError:
        failed += 1
open(\"/tmp/flood-opened\", \"w\").write(\"%d %d\" % (len(conns), failed))
while not os.path.exists(\"/tmp/flood-stop\"):
    time.sleep(0.1)
for c in conns:
    c.close()
open(\"/tmp/flood-closed\", \"w\").close()
'" >"$HOME/flood.out" 2>&1 &
flood_pid=$!

# The host's proxy processes, counted every 20 ms while the guest floods;
# an allowed request once the proxy is full.
( peak=0
  while [[ ! -e "$HOME/sampler-stop" ]]; do
    n=$(proxies)
    ((n > peak)) && { peak=$n; echo "$peak" >"$HOME/peak"; }
    ((n >= 32)) && : >"$HOME/full"
    sleep 0.02
  done ) &
sampler=$!
during=""
start=$SECONDS
while :; do
  if [[ -z "$during" && -e "$HOME/full" ]]; then
    during=$(get) || fail "an allowed request while the guest floods the proxy: $during"
  fi
  opened=$(tesk run 'cat /tmp/flood-opened 2>/dev/null' 2>/dev/null)
  [[ -n "$opened" ]] && break
  ((SECONDS - start < 600)) || fail "the guest did not open its connections within 600 s"
  kill -0 "$flood_pid" 2>/dev/null || fail "the flood ended early: $(cat "$HOME/flood.out")"
  sleep 0.2
done
[[ -n "$during" ]] || during=$(get) || fail "an allowed request while the guest floods the proxy: $during"
: >"$HOME/sampler-stop"
wait "$sampler"
peak=$(cat "$HOME/peak" 2>/dev/null || echo 0)
echo "NOTE: the guest opened and failed: $opened; peak of proxy processes: $peak" >&2
[[ "$during" == "hello from the host" ]] || fail "the allowed request while flooding gave: $during"
((peak <= 48)) || fail "$peak proxy processes at once (limit 32)"
# Once the last arrivals have taken their places, one process per slot.
for ((i = 0; i < 50; i++)); do n=$(proxies); ((n <= 32)) && break; sleep 0.1; done
((n <= 32)) || fail "$n proxy processes with the connections open"
# And still, with all of them open.
out=$(get) || fail "an allowed request with 2,000 connections open: $out"
[[ "$out" == "hello from the host" ]] || fail "the allowed request gave: $out"

tesk run 'touch /tmp/flood-stop' >/dev/null
wait "$flood_pid" || fail "the flood failed: $(cat "$HOME/flood.out")"
flood_pid=""
for ((i = 0; i < 100; i++)); do (($(proxies) == 0)) && break; sleep 0.1; done
(($(proxies) == 0)) || fail "proxy processes left: $(pgrep -a -u "$me" -f " egress-proxy $state/egress.conf\$")"
out=$(get) || fail "an allowed request after the flood: $out"
[[ "$out" == "hello from the host" ]] || fail "the allowed request after gave: $out"
size=$(($(stat -c %s "$state/egress.log") + $(stat -c %s "$state/egress.log.1" 2>/dev/null || echo 0)))
((size <= 2 * 1048576 + 4096)) || fail "egress.log and its older file hold $size bytes"
echo "NOTE: $(grep -c 'gave\|took this one' "$state/egress.log") gave way, $(grep -c 'too many connections' "$state/egress.log") refused in the last log" >&2
(($(proxies) == 0)) || fail "proxy processes left at the end"
echo "PASS egress-flood"
