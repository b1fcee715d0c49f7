# Stand-ins for the programs a VM start and a login run, for the command-line
# tests of start, ssh and run. Source after lib.sh; then call vm_stubs.
#
# Behaviour is steered through the environment, which tesk passes on:
#   FAKE_QEMU_MODE   ok (default): daemonize a fake VM that writes the PID file;
#                    fail: print FAKE_QEMU_STDERR to stderr and exit 1;
#                    nopid: exit 0 without any PID file;
#                    late: exit 0 at once, the PID file appears after
#                    FAKE_PID_DELAY seconds;
#                    hang: daemonize (the PID file is written), but never
#                    exit, as QEMU's parent waits for a daemon held up by
#                    a device back end that does not answer (its PID is
#                    in FAKE_VM_PIDS too)
#   FAKE_QEMU_DELAY  seconds the stand-in takes before daemonizing
#   FAKE_QEMU_AWAIT  "FILE N": the stand-in first waits (up to 10 s) until
#                    FILE holds N lines, as real QEMU first connects to each
#                    device back end (the stand-in daemons that have started)
#   FAKE_QEMU_PORT_FAILS  the first N launches (or "all") fail as QEMU does
#                    when its SSH forward's port is taken, naming the port of
#                    their own hostfwd rule
#   FAKE_VM_TERM_GATE  a file: after SIGTERM the fake VM creates FILE.begun,
#                    then ends only once FILE exists
#   FAKE_NC_TAKEN    ports (blank-separated) on which nc reports a listener,
#                    or "all"
#   FAKE_NC_HANG     ports on which nc's connect never ends (a listener that
#                    accepts nothing); the PIDs of those nc go to
#                    $TESK_TEST_CALLS/nc-hung
#   FAKE_PROBE_STATUS  exit status of the readiness probe (default 0)
#   FAKE_FLUSH_GATE  a file: the flush creates FILE.begun, then ends only
#                    once FILE exists
#   FAKE_LOGIN_STATUS  exit status of an interactive login (default 0), or
#                    "signal" to end by SIGKILL
#   FAKE_LOGIN_GATE  a file: an interactive login creates FILE.begun, then
#                    ends only once FILE exists (a session left open)
#   FAKE_LOGIN_WAIT  seconds an interactive login waits, silent, instead
#                    (its PID in $TESK_TEST_CALLS/login-waiting first)
#   FAKE_IMG_MODE    ok (default): qemu-img creates the overlay file;
#                    fail: print a message and exit 1
#
# The QEMU stand-in lists the descriptors it was started with (an ls of
# /proc/PID/fd, its own script's 255 among them) in $CALLS/qemu-fds.

# The fake VM: a detached shell whose argv is QEMU's (so it holds "-pidfile
# PATH" and every share option), which writes its PID like QEMU does and
# ends on SIGTERM.
FAKE_VM_PIDS="$T/fake-vm-pids"
: >"$FAKE_VM_PIDS"
export FAKE_VM_PIDS
kill_fake_vms() {
  local p
  while read -r p; do kill -KILL "$p" 2>/dev/null || true; done <"$FAKE_VM_PIDS"
}
on_exit kill_fake_vms

vm_stubs() {
  stub qemu-img '
case "${FAKE_IMG_MODE:-ok}" in
  fail) echo "qemu-img: Could not open backing file: Permission denied"; exit 1 ;;
esac
: >"${@: -1}"'
  stub qemu-system-x86_64 '
ls /proc/$$/fd >"$TESK_TEST_CALLS/qemu-fds"
fds=""
for fd in 0 1 2; do fds+="fd$fd=$(readlink /proc/$$/fd/$fd)"$'"'"'\n'"'"'; done
{
  [ -e "$HOME/.local/state/tesk/known_hosts" ] && echo known_hosts=present || echo known_hosts=absent
  printf "%s" "$fds"
} >>"$TESK_TEST_CALLS/qemu-launch"
sleep "${FAKE_QEMU_DELAY:-0}"
if [ -n "${FAKE_QEMU_PORT_FAILS-}" ]; then
  n=$(($(cat "$TESK_TEST_CALLS/qemu-port-fails" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$TESK_TEST_CALLS/qemu-port-fails"
  if [ "$FAKE_QEMU_PORT_FAILS" = all ] || [ "$n" -le "$FAKE_QEMU_PORT_FAILS" ]; then
    for a in "$@"; do
      case "$a" in *hostfwd=*)
        rule=${a#*hostfwd=}
        echo "qemu-system-x86_64: -netdev $a: Could not set up host forwarding rule '"'"'$rule'"'"'" >&2 ;;
      esac
    done
    exit 1
  fi
fi
if [ -n "${FAKE_QEMU_AWAIT-}" ]; then
  for i in $(seq 200); do
    [ "$(wc -l <"${FAKE_QEMU_AWAIT% *}" 2>/dev/null || echo 0)" -ge "${FAKE_QEMU_AWAIT##* }" ] && break
    sleep 0.05
  done
fi
case "${FAKE_QEMU_MODE:-ok}" in
  fail) printf "%s" "${FAKE_QEMU_STDERR-}" >&2; exit 1 ;;
  nopid) exit 0 ;;
esac
pidfile=""
prev=""
for a in "$@"; do [ "$prev" = -pidfile ] && pidfile=$a; prev=$a; done
[ "${FAKE_QEMU_MODE:-ok}" = late ] || FAKE_PID_DELAY=0
export FAKE_PID_DELAY
setsid -f bash -c '"'"'echo $$ >>"$FAKE_VM_PIDS"; sleep "$FAKE_PID_DELAY"; echo $$ >"$1.tmp" && mv "$1.tmp" "$1"; gate() { [ -n "${FAKE_VM_TERM_GATE-}" ] || return 0; : >"$FAKE_VM_TERM_GATE.begun"; while [ ! -e "$FAKE_VM_TERM_GATE" ]; do sleep 0.02; done; }; trap "gate; exit 0" TERM; while :; do sleep 0.1; done'"'"' fake-qemu "$pidfile" "$@" </dev/null >/dev/null 2>&1
[ "${FAKE_QEMU_MODE:-ok}" = late ] && exit 0
if [ "${FAKE_QEMU_MODE:-ok}" = hang ]; then
  echo $$ >>"$FAKE_VM_PIDS"
  while :; do sleep 0.1; done
fi
for i in $(seq 100); do [ -s "$pidfile" ] && exit 0; sleep 0.05; done
exit 1'
  stub nc '
for p in ${FAKE_NC_HANG-}; do [ "$p" = "$3" ] && { echo $$ >>"$TESK_TEST_CALLS/nc-hung"; exec sleep 300; }; done
[ "${FAKE_NC_TAKEN-}" = all ] && exit 0
for p in ${FAKE_NC_TAKEN-}; do [ "$p" = "$3" ] && exit 0; done
exit 1'
  sshpass_stub '
case $kind in
  probe) exit "${FAKE_PROBE_STATUS:-0}" ;;
  flush)
    if [ -n "${FAKE_FLUSH_GATE-}" ]; then
      : >"$FAKE_FLUSH_GATE.begun"
      while [ ! -e "$FAKE_FLUSH_GATE" ]; do sleep 0.02; done
    fi
    exit 0 ;;
esac
[ -t 0 ] && echo "stdin=tty" >>"$TESK_TEST_CALLS/login-stdin" || echo "stdin=other" >>"$TESK_TEST_CALLS/login-stdin"
if [ -n "${FAKE_LOGIN_WAIT-}" ]; then
  echo $$ >"$TESK_TEST_CALLS/login-waiting"
  exec sleep "$FAKE_LOGIN_WAIT"
fi
echo "login output"
echo "login diagnostics" >&2
if [ -n "${FAKE_LOGIN_GATE-}" ]; then
  : >"$FAKE_LOGIN_GATE.begun"
  while [ ! -e "$FAKE_LOGIN_GATE" ]; do sleep 0.02; done
fi
case "${FAKE_LOGIN_STATUS:-0}" in
  signal) kill -KILL $$ ;;
  *) exit "${FAKE_LOGIN_STATUS:-0}" ;;
esac'
}

# sshpass_kind ARGS...: prints what the sshpass call with these arguments
# is, told by the form tesk builds: "master" (ControlMaster=yes), "login"
# (the forms of run and ssh, which set a log level), or else the quiet form,
# which sets none: "flush" for the stop's "sync", "probe" for any other
# command. The probe's command itself is not looked at, so it may change
# without the stand-ins.
sshpass_kind() {
  local a level=0 master=0
  for a in "$@"; do
    case $a in
      LogLevel=*) level=1 ;;
      ControlMaster=yes) master=1 ;;
    esac
  done
  if ((master)); then
    echo master
  elif ((level)); then
    echo login
  elif [ "${*: -1}" = sync ]; then
    echo flush
  else
    echo probe
  fi
}

# kind_stub NAME BODY: a stand-in (see stub) for sshpass or for ssh itself
# (the key login), with $kind set to what the call is (sshpass_kind, which
# reads the ssh options alike) when BODY runs. sshpass_stub BODY is the
# sshpass one.
kind_stub() {
  stub "$1" "$(declare -f sshpass_kind)
kind=\$(sshpass_kind \"\$@\")
$2"
}
sshpass_stub() { kind_stub sshpass "$1"; }

# base_image: an empty file where tesk expects the base image.
base_image() {
  mkdir -p "$DATA"
  : >"$DATA/base.qcow2"
}

# ws_hash PATH: the workspace hash of a host path.
ws_hash() { printf '%s' "$1" | sha256sum | cut -c1-8; }

# register_ws PATH...: writes a registry file holding these directories.
register_ws() {
  mkdir -p "$STATE"
  local p h sep="" text="["
  for p in "$@"; do
    h=$(ws_hash "$p")
    text+="$sep"$'\n'"  {\"host_path\": \"$p\", \"hash\": \"$h\", \"mount_tag\": \"ws_$h\", \"guest_path\": \"/workspace/$h\"}"
    sep=","
  done
  printf '%s\n]' "$text" >"$STATE/workspaces.json"
}

# register_many DIR N: a registry of the N directories DIR/1 to DIR/N (made
# here), with made-up hashes (the index in hex): quick for thousands, where
# register_ws runs a hash program per entry.
register_many() {
  local i dirs=() sep=""
  for ((i = 1; i <= $2; i++)); do dirs+=("$1/$i"); done
  mkdir -p "$STATE" "${dirs[@]}"
  {
    printf '['
    for ((i = 1; i <= $2; i++)); do
      printf '%s\n  {"host_path": "%s", "hash": "%08x", "mount_tag": "ws_%08x", "guest_path": "/workspace/%08x"}' \
        "$sep" "$1/$i" "$i" "$i" "$i"
      sep=,
    done
    printf '\n]'
  } >"$STATE/workspaces.json"
}

# login_calls: how many sshpass calls were logins of run or ssh (neither
# probes, nor flushes, nor masters: sshpass_kind).
login_calls() {
  local line n=0 args=()
  if [ -f "$CALLS/sshpass" ]; then
    while IFS= read -r line; do
      case $line in
        "--- call") args=() ;;
        "--- end") [ "$(sshpass_kind "${args[@]}")" != login ] || n=$((n + 1)) ;;
        SSHPASS=*) ;;
        *) args+=("$line") ;;
      esac
    done <"$CALLS/sshpass"
  fi
  echo "$n"
}

# qemu_args [N]: the arguments of QEMU's call N (default 1), one per line.
qemu_args() { call_args qemu-system-x86_64 "${1:-1}"; }

# fake_vms_alive: how many fake VMs launched by the QEMU stand-in still run.
fake_vms_alive() {
  local p n=0
  while read -r p; do
    if proc_alive "$p"; then n=$((n + 1)); fi
  done <"$FAKE_VM_PIDS"
  echo "$n"
}
