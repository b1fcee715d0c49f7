# tesk start beside a listener that accepts nothing (a stopped QEMU's
# forward, its backlog full), where nc's connect would wait minutes: the
# probe of that port ends within its bound, the port counts as taken, and
# the search goes on; no probe is left running.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
base_image
export FAKE_NC_HANG="2222 2224" FAKE_NC_TAKEN="2223"
began=$SECONDS
run_tesk start
[ "$RC" = 0 ] || fail "start: status $RC: $ERR"
((SECONDS - began <= 10)) || fail "start took $((SECONDS - began)) s beside the hung probes"
expect_eq "port" "$(cat "$STATE/ssh.port")" 2225
probed=""
for ((i = 1; i <= $(calls nc); i++)); do probed+="${probed:+ }$(call_args nc "$i" | tail -n 1)"; done
expect_eq "probed ports" "$probed" "2222 2223 2224 2225"
expect_eq "hung probes" "$(wc -l <"$CALLS/nc-hung")" 2
while read -r p; do
  ! proc_alive "$p" || fail "the probe $p was left running"
done <"$CALLS/nc-hung"
run_tesk stop
