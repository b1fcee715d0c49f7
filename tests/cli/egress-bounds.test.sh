#!/bin/bash
# The egress proxy's bounds, with the proxy run per connection as QEMU's
# guestfwd runs it: 40 connections that never send a request leave 32 proxy
# processes (each of the 8 past the limit makes an older silent one give its
# place up, or is refused when none can: answered 503 and logged), an
# allowed request still goes through while they are open, and once the guest
# closes them no proxy process is left.
. "$(dirname "$0")/lib.sh"
command -v curl >/dev/null || skip "curl is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"

mkdir -p "$T/www"
printf 'hello\n' >"$T/www/hello.txt"
(cd "$T/www" && exec python3 -u -m http.server --bind 127.0.0.1 0 >"$T/web.log" 2>&1) &
on_exit "kill $!"
web=$(web_port "$T/web.log") || fail "web server did not start"

printf 'allow 127.0.0.1:%s\nlog %s\nslots %s\n' "$web" "$T/egress.log" "$T/slots" >"$T/egress.conf"
python3 "$(dirname "$0")/guestfwd.py" "$T/proxy.port" "$TESK_BIN" egress-proxy "$T/egress.conf" &
on_exit "kill $!"
for ((i = 0; i < 100; i++)); do [ -s "$T/proxy.port" ] && break; sleep 0.05; done
port=$(cat "$T/proxy.port")
proxies() { pgrep -c -f -- "^$TESK_BIN egress-proxy $T/egress.conf" || true; }
gave_way=" - 0 denied up=0 down=0 a newer connection took this one's place\$"
refused=' - 0 denied up=0 down=0 too many connections at once (at most 32)$'
count() { local n; n=$(grep -c -- "$1" "$T/egress.log" 2>/dev/null); echo "${n:-0}"; }

# 40 silent connections, held until $T/close appears.
python3 - "$port" "$T" <<'PY' &
import os, socket, sys, time
port, t = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(40):
    conns.append(socket.create_connection(("127.0.0.1", port)))
    time.sleep(0.01)
open(t + "/opened", "w").close()
while not os.path.exists(t + "/close"):
    time.sleep(0.05)
for c in conns:
    c.close()
PY
client=$!
on_exit "touch '$T/close'; kill $client 2>/dev/null"
for ((i = 0; i < 400; i++)); do [ -e "$T/opened" ] && break; sleep 0.05; done
[ -e "$T/opened" ] || fail "the connections were not opened"
# Those that gave way or were refused end at once; the others wait for a
# head that never comes.
# (Waits are generous: on a loaded machine 40 process starts take a while.)
for ((i = 0; i < 400; i++)); do
  (($(count "$gave_way") + $(count "$refused") == 8)) && [ "$(proxies)" = 32 ] && break
  sleep 0.05
done
expect_eq "gave way or refused" "$(($(count "$gave_way") + $(count "$refused")))" 8
expect_eq "proxy processes with 40 silent connections" "$(proxies)" 32
before=$(count "$gave_way")

# An allowed request goes through meanwhile; a silent one gave way to it.
expect_eq "allowed request while full" \
  "$(curl -sS --max-time 20 -x "http://127.0.0.1:$port" "http://127.0.0.1:$web/hello.txt" 2>&1)" hello
grep -q " 127.0.0.1 $web allowed up=" "$T/egress.log" || fail "the request was not logged: $(cat "$T/egress.log")"
expect_eq "gave way to the request" "$(count "$gave_way")" $((before + 1))
# The one that gave way may not have ended yet when the request is answered.
for ((i = 0; i < 40; i++)); do n=$(proxies); ((n <= 32)) && break; sleep 0.05; done
((n <= 32)) || fail "$n proxy processes after the request"

# Closed by the guest, every proxy process ends.
touch "$T/close"
wait "$client"
for ((i = 0; i < 400; i++)); do [ "$(proxies)" = 0 ] && break; sleep 0.05; done
expect_eq "proxy processes left" "$(proxies)" 0
