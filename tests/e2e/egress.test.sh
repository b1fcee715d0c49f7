#!/bin/bash
# The egress policy on a real guest, with a web server on the host's loopback
# standing for the internet. "allowlist": curl and git through the proxy reach
# what the list names (by address, or by a name that the proxy's resolve
# override maps to 127.0.0.1), are refused with the proxy's reason otherwise,
# and connect nowhere directly; egress.log has one line per request. "none":
# nothing is reachable, and run still works.
set -uo pipefail
. "$TESK_SOURCE_DIR/tests/guest/env.sh" --lib
tesk_guest_as_user "$0" "$@"
. "$TESK_SOURCE_DIR/tests/guest/env.sh"

state=$(tesk_state_dir)
conf="$HOME/.config/tesk/tesk.toml"
mkdir -p "$HOME/www" "$HOME/.config/tesk" "$HOME/project"
printf 'hello from the host\n' >"$HOME/www/hello.txt"

# A repository for git's dumb HTTP protocol.
git init -q -b main "$HOME/src"
printf 'tracked\n' >"$HOME/src/file.txt"
git -C "$HOME/src" add file.txt
git -C "$HOME/src" -c user.name=t -c user.email=t@t commit -qm one
git clone -q --bare "$HOME/src" "$HOME/www/repo.git"
git -C "$HOME/www/repo.git" update-server-info

(cd "$HOME/www" && exec python3 -u -m http.server --bind 127.0.0.1 0 >"$HOME/web.log" 2>&1) &
web_pid=$!
trap 'kill $web_pid 2>/dev/null; tesk_guest_cleanup' EXIT
web=$(web_port "$HOME/web.log") || fail "the host's web server did not start: $(cat "$HOME/web.log")"

cat >"$conf" <<TOML
[vm]
network = "allowlist"
allow = ["allowed.test:$web", "127.0.0.1:$web"]
egress_resolve = ["allowed.test:$web:127.0.0.1"]
TOML
cd "$HOME/project" || fail "cd"
# The first run registers the directory and boots (once more if the boot
# hung under TCG).
boot() {
  local rc=0
  tesk_retry_boot "$HOME/err" tesk run true >/dev/null || rc=$?
  ((rc == 0)) || fail "boot ($1): status $rc: $(cat "$HOME/err")"
}
boot "allow list"

out=$(tesk status) || fail "status failed"
[[ "$out" == *"Network: allowlist (allowed.test:$web, 127.0.0.1:$web; log $state/egress.log)"* ]] \
  || fail "status printed: $out"

# Every process of the guest has the proxy variables, without any set-up.
out=$(tesk run 'echo "$http_proxy $https_proxy $HTTPS_PROXY $no_proxy"')
[[ "$out" == "http://10.0.2.100:3128 http://10.0.2.100:3128 http://10.0.2.100:3128 localhost,127.0.0.1,::1" ]] \
  || fail "proxy variables in the guest: $out"

# Plain HTTP through the proxy, allowed and denied.
out=$(tesk run -- curl -sS -f --max-time 60 "http://allowed.test:$web/hello.txt" 2>&1) \
  || fail "allowed plain-HTTP request failed: $out"
[[ "$out" == "hello from the host" ]] || fail "allowed request gave: $out"
out=$(tesk run -- curl -sS --max-time 60 -w '%{http_code}' "http://denied.test:$web/hello.txt" 2>&1)
[[ "$out" == "tesk egress: denied.test:$web is not on the allow list"$'\n'403 ]] \
  || fail "denied request gave: $out"
# A tunnel (CONNECT), as HTTPS uses it, allowed and denied.
out=$(tesk run -- curl -sS -f -p --max-time 60 "http://allowed.test:$web/hello.txt" 2>&1) \
  || fail "allowed CONNECT failed: $out"
[[ "$out" == "hello from the host" ]] || fail "allowed CONNECT gave: $out"
out=$(tesk run -- curl -sS -p --max-time 60 "http://denied.test:$web/" 2>&1)
rc=$?
((rc == 56)) && [[ "$out" == *"response 403"* ]] || fail "denied CONNECT: status $rc: $out"
# Past the proxy, nothing: not the host's address, not its DNS.
out=$(tesk run -- curl -sS --noproxy '*' --max-time 20 "http://10.0.2.2:$web/hello.txt" 2>&1)
rc=$?
((rc != 0)) || fail "a direct connection to the host reached it: $out"
out=$(tesk run getent hosts example.com 2>&1) && fail "the guest resolved a name by itself: $out"

log=$(cat "$state/egress.log") || fail "no egress.log"
(($(wc -l <<<"$log") == 4)) || fail "egress.log after four requests: $log"
[[ "$(sed -n 1p <<<"$log")" =~ ^[0-9-]+T[0-9:]+Z\ allowed\.test\ $web\ allowed\ up=[1-9][0-9]*\ down=[1-9][0-9]*$ ]] \
  || fail "log line 1: $log"
[[ "$(sed -n 2p <<<"$log")" == *" denied.test $web denied up=0 down=0 denied.test:$web is not on the allow list" ]] \
  || fail "log line 2: $log"
[[ "$(sed -n 3p <<<"$log")" == *" allowed.test $web allowed up="* ]] || fail "log line 3: $log"
[[ "$(sed -n 4p <<<"$log")" == *" denied.test $web denied "* ]] || fail "log line 4: $log"

# git over dumb HTTP, through the proxy.
out=$(tesk run "git clone -q http://allowed.test:$web/repo.git /tmp/clone && cat /tmp/clone/file.txt" 2>&1) \
  || fail "git clone through the proxy failed: $out"
[[ "$out" == tracked ]] || fail "git clone gave: $out"
! grep -q ' denied ' <(tail -n +5 "$state/egress.log") || fail "git's requests were refused: $(cat "$state/egress.log")"
# No proxy process outlives its connection (this VM's: other tests of the
# same user may run theirs meanwhile).
sleep 1
mine=" egress-proxy $state/egress.conf\$"
[[ -z "$(pgrep -u "$(id -u)" -f "$mine")" ]] || fail "proxy processes left: $(pgrep -a -f "$mine")"

# "none": no proxy, nothing outside; run and ssh still work.
tesk stop >/dev/null || fail "stop failed"
sed -i 's/^network = .*/network = "none"/' "$conf"
boot "no network"
out=$(tesk status)
[[ "$out" == *$'\nNetwork: none\n'* ]] || fail "status printed: $out"
out=$(tesk run true 2>&1) || fail "run true failed with no network: $out"
out=$(tesk run 'env | grep -i _proxy=')
[[ -z "$out" ]] || fail "proxy variables without the allow list: $out"
lines=$(wc -l <"$state/egress.log")
for url in "http://allowed.test:$web/hello.txt" "http://10.0.2.2:$web/hello.txt"; do
  out=$(tesk run -- curl -sS --max-time 20 "$url" 2>&1) && fail "$url reached with no network: $out"
  out=$(tesk run -- curl -sS --max-time 20 -x http://10.0.2.100:3128 "$url" 2>&1) \
    && fail "$url reached through the proxy address with no network: $out"
done
(($(wc -l <"$state/egress.log") == lines)) || fail "the proxy served with no network"
echo "PASS egress"
