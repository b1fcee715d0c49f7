#!/bin/bash
# The hidden egress-proxy command as QEMU's guestfwd runs it (one process per
# connection, the connection as standard input, output and error), between
# curl and a web server on the loopback address: allowed plain-HTTP and
# CONNECT requests go through, others get 403 with the reason, and each
# request leaves one log line. The command is in neither help nor
# completion, and unusable settings are answered on the connection alone.
. "$(dirname "$0")/lib.sh"
command -v curl >/dev/null || skip "curl is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"

mkdir -p "$T/www"
printf 'hello\n' >"$T/www/hello.txt"
(cd "$T/www" && exec python3 -u -m http.server --bind 127.0.0.1 0 >"$T/web.log" 2>&1) &
on_exit "kill $!"
web=$(web_port "$T/web.log") || fail "web server did not start"

printf 'allow site.test:%s\nallow 127.0.0.1:%s\nresolve site.test:%s:127.0.0.1\nlog %s\n' \
  "$web" "$web" "$web" "$T/egress.log" >"$T/egress.conf"
python3 "$(dirname "$0")/guestfwd.py" "$T/proxy.port" "$TESK_BIN" egress-proxy "$T/egress.conf" &
on_exit "kill $!"
for ((i = 0; i < 100; i++)); do [ -s "$T/proxy.port" ] && break; sleep 0.05; done
proxy="http://127.0.0.1:$(cat "$T/proxy.port")"

get() { curl -sS --max-time 20 -x "$proxy" "$@" 2>&1; }
expect_eq "plain HTTP by name" "$(get "http://Site.Test.:$web/hello.txt")" hello
expect_eq "plain HTTP by address" "$(get "http://127.0.0.1:$web/hello.txt")" hello
expect_eq "tunnel" "$(get -p "http://site.test:$web/hello.txt")" hello
expect_eq "denied name" "$(get -w ' %{http_code}' "http://other.test:$web/hello.txt")" \
  "tesk egress: other.test:$web is not on the allow list
 403"
expect_eq "denied port" "$(get -w ' %{http_code}' "http://site.test:1/")" \
  "tesk egress: site.test:1 is not on the allow list
 403"
expect_contains "denied tunnel" "$(get -p "http://other.test:$web/")" "CONNECT tunnel failed, response 403"
expect_eq "not a proxy request" "$(curl -sS --max-time 20 "$proxy/x" 2>&1)" \
  "tesk egress: not a proxy request: the target must be an absolute http:// URL"

log=$(cat "$T/egress.log")
expect_eq "log lines" "$(wc -l <<<"$log")" 7
expect_eq "log: hosts, ports, decisions" "$(cut -d' ' -f2-4 <<<"$log")" "site.test $web allowed
127.0.0.1 $web allowed
site.test $web allowed
other.test $web denied
site.test 1 denied
other.test $web denied
- 0 denied"
[[ "$(head -n 1 <<<"$log")" =~ ^20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z\ site\.test\ $web\ allowed\ up=[1-9][0-9]*\ down=[1-9][0-9]*$ ]] \
  || fail "first log line: $(head -n 1 <<<"$log")"

# Unusable settings: a 502 on the connection, nothing on stderr.
: >"$T/bad.conf"
printf 'allow *\n' >"$T/bad.conf"
out=$(printf 'CONNECT a:443 HTTP/1.1\r\n\r\n' | "$TESK_BIN" egress-proxy "$T/bad.conf" 2>"$T/err")
expect_contains "bad settings" "$out" "HTTP/1.1 502 Bad Gateway"
expect_eq "bad settings: stderr" "$(cat "$T/err")" ""

# Hidden from users.
run_tesk help
case "$OUT" in *egress*) fail "help lists the proxy command" ;; esac
run_tesk __complete ""
case "$OUT" in *egress*) fail "completion offers the proxy command" ;; esac
