# shellcheck shell=bash
# Shared set-up for end-to-end tests that run tesk against the test guest.
#
#   . tests/guest/env.sh          full set-up (below); exits 77 to skip
#   . tests/guest/env.sh --lib    only define the functions
#
# Full set-up:
#   - as root, runs the test script again as an unprivileged user
#     (tesk_guest_as_user) and exits with its status;
#   - decides whether KVM can run a normal guest; where it cannot, exports
#     TESK_ACCEL=tcg (tesk's accel setting) and says so;
#   - skips (exit 77) when QEMU, qemu-img, ssh or sshpass is missing, or when
#     the guest image has not been built (build-image.sh);
#   - makes a throw-away HOME with the XDG base variables unset (and
#     XDG_RUNTIME_DIR a directory inside it), a qcow2 overlay
#     on the image as tesk's base image (nothing big is copied), TESK_MEMORY=1G
#     and TESK_CPUS=2;
#   - installs an EXIT trap (tesk_guest_cleanup) that kills the VM recorded in
#     the PID file and removes the HOME. A test that sets its own EXIT trap
#     must call tesk_guest_cleanup from it.
#
# Inputs: TESK_BIN (the tesk binary, needed by `tesk`), TESK_GUEST_IMAGE
# (defaults to the cached image of build-image.sh), TESK_GUEST_PASSWORD
# (default "wren", must match the image), TESK_GUEST_ACCEL (kvm or tcg: skips
# the detection), TESK_GUEST_KEEP_HOME=1 (keep the HOME for inspection),
# TESK_GUEST_USER (the unprivileged user, default tesk-e2e),
# TESK_GUEST_KEEP_ROOT=1 (stay root: for callers that need it).
#
# Functions for tests:
#   tesk ARGS...            run the tesk binary under test
#   tesk_start_retry ARGS   `tesk start`, booted once more if the guest never answered
#   tesk_retry_boot [--state DIR] ERRFILE CMD...
#                           any command that boots, run once more likewise
#   fail MSG                end the test as failed, with the serial log's tail
#   tesk_guest_ssh CMD      run a command line in the running guest (not through tesk)
#   tesk_guest_vm_pid       print the PID of the running VM (fails when none runs)
#   tesk_guest_image        print the path of the guest image
#   tesk_guest_skip MSG     skip the test (exit 77)
#   tesk_guest_cleanup      what the EXIT trap does
#   tesk_guest_as_user SCRIPT ARGS...
#                           as root: run SCRIPT again as the test user, exit

TESK_GUEST_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
# proc_alive, tesk_state_dir
# shellcheck source=SCRIPTDIR/../common.sh
. "$TESK_GUEST_DIR/../common.sh"

tesk_guest_skip() {
  printf 'SKIP: %s\n' "$*" >&2
  exit 77
}

# Succeeds when /dev/kvm can run a guest with firmware and a boot loader.
# A paravirtual nested KVM (kvm_pvm) without vmx/svm cannot.
tesk_guest_kvm_reason=""
tesk_guest_kvm_usable() {
  if [[ ! -e /dev/kvm ]]; then
    tesk_guest_kvm_reason="/dev/kvm does not exist"
  elif ! (exec 3<>/dev/kvm) 2>/dev/null; then
    tesk_guest_kvm_reason="/dev/kvm cannot be opened"
  elif [[ -e /sys/module/kvm_pvm ]]; then
    tesk_guest_kvm_reason="/dev/kvm is paravirtual KVM (kvm_pvm), which cannot run BIOS code"
  elif ! grep -qwE 'vmx|svm' /proc/cpuinfo; then
    tesk_guest_kvm_reason="the CPU has neither vmx nor svm"
  else
    return 0
  fi
  return 1
}

# Finds QEMU and picks the accelerator, once: the choice is exported in
# TESK_GUEST_ACCEL for child processes, and as TESK_ACCEL for tesk.
tesk_guest_choose_qemu() {
  command -v qemu-system-x86_64 >/dev/null 2>&1 \
    || tesk_guest_skip "qemu-system-x86_64 is not installed; the end-to-end tests need QEMU"
  command -v qemu-img >/dev/null 2>&1 \
    || tesk_guest_skip "qemu-img is not installed; the end-to-end tests need it"
  if [[ -z "${TESK_GUEST_ACCEL:-}" ]]; then
    if tesk_guest_kvm_usable; then
      TESK_GUEST_ACCEL=kvm
    else
      TESK_GUEST_ACCEL=tcg
      printf 'NOTE: %s: QEMU runs under TCG (TESK_ACCEL=tcg: -accel tcg -cpu max)\n' \
        "$tesk_guest_kvm_reason" >&2
    fi
  fi
  export TESK_GUEST_ACCEL
  case "$TESK_GUEST_ACCEL" in
    kvm | tcg) export TESK_ACCEL="$TESK_GUEST_ACCEL" ;;
    *) printf 'TESK_GUEST_ACCEL must be kvm or tcg, not %s\n' "$TESK_GUEST_ACCEL" >&2; exit 1 ;;
  esac
}

# The CPU model QEMU is given for the chosen accelerator, as tesk does.
tesk_guest_cpu() { [[ "$TESK_GUEST_ACCEL" == tcg ]] && echo max || echo host; }

# Prints the guest image path; skips when it has not been built.
tesk_guest_image() {
  local image="${TESK_GUEST_IMAGE:-}"
  if [[ -z "$image" ]]; then
    image="$("$TESK_GUEST_DIR/build-image.sh" --print-path)" \
      || tesk_guest_skip "the test guest image is not built (expected at $image); build it as root with $TESK_GUEST_DIR/build-image.sh"
  fi
  [[ -f "$image" ]] || tesk_guest_skip "the test guest image $image does not exist; build it as root with $TESK_GUEST_DIR/build-image.sh"
  printf '%s\n' "$image"
}

tesk_guest_need_ssh() {
  local p
  for p in ssh sshpass; do
    command -v "$p" >/dev/null 2>&1 || tesk_guest_skip "$p is not installed; the end-to-end tests need it"
  done
}

# Runs the tesk binary under test.
tesk() {
  if [[ -z "${TESK_BIN:-}" || ! -x "${TESK_BIN:-}" ]]; then
    printf 'TESK_BIN must name the tesk binary under test (is: %s)\n' "${TESK_BIN:-unset}" >&2
    return 127
  fi
  "$TESK_BIN" "$@"
}

# Ends a test as failed: the message, then the guest's last serial output.
tesk_guest_fail() {
  printf 'FAIL: %s\n' "$*" >&2
  tail -n 20 "$(tesk_state_dir)/serial.log" >&2 2>/dev/null
  exit 1
}
# The tests' own name for it.
fail() { tesk_guest_fail "$@"; }

# Succeeds while the process runs (proc_alive).
tesk_guest_alive() { proc_alive "$1"; }

# Prints the PID of the running VM recorded in the PID file, if it is alive
# and is QEMU (a recycled PID is left alone).
tesk_guest_vm_pid() {
  local pid
  pid="$(tr -d '[:space:]' 2>/dev/null <"$(tesk_state_dir)/vm.pid")" || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == qemu* ]] || return 1
  tesk_guest_alive "$pid" || return 1
  printf '%s\n' "$pid"
}

# Prints the PIDs of QEMU processes whose command line contains the text.
tesk_guest_qemu_pids_with() {
  local d comm cmd
  for d in /proc/[0-9]*; do
    read -r comm 2>/dev/null <"$d/comm" || continue
    [[ "$comm" == qemu* ]] && tesk_guest_alive "${d#/proc/}" || continue
    cmd="$(tr '\0' ' ' 2>/dev/null <"$d/cmdline")"
    [[ "$cmd" == *"$1"* ]] && printf '%s\n' "${d#/proc/}"
  done
  return 0
}

# tesk_retry_boot [--state DIR] ERRFILE COMMAND...: runs COMMAND (a tesk
# command that may boot the VM, or a line that runs one) with its standard
# error in ERRFILE, and once more when it failed because the guest never
# answered. Under TCG about one boot in a hundred hangs for good early in
# the kernel; tesk then kills the VM after its readiness wait and reports
# "SSH not available". The standard output of the last attempt is printed;
# the status is that of the last attempt. DIR is the state directory of the
# tesk that boots (default: tesk_state_dir).
tesk_retry_boot() {
  local state errf outf rc attempt overlay i
  state="$(tesk_state_dir)"
  if [[ "$1" == --state ]]; then
    state="$2"
    shift 2
  fi
  errf="$1"
  shift
  outf="$(mktemp)"
  overlay="$state/tesk-dev.qcow2"
  for attempt in 1 2; do
    rc=0
    "$@" >"$outf" 2>"$errf" || rc=$?
    if ((rc == 0)) || ((attempt == 2)) || ! grep -q 'SSH not available' "$errf"; then
      break
    fi
    printf 'NOTE: the guest never answered (%s); last serial output:\n' "$(cat "$errf")" >&2
    tail -n 15 "$state/serial.log" >&2 2>/dev/null || true
    printf 'NOTE: booting once more\n' >&2
    # tesk sent SIGKILL without waiting; the old QEMU must let go of the
    # overlay's lock before the next one can open it.
    for ((i = 0; i < 50; i++)); do
      [[ -n "$(tesk_guest_qemu_pids_with "file=$overlay,")" ]] || break
      sleep 0.2
    done
  done
  cat "$outf"
  rm -f "$outf"
  return "$rc"
}

# `tesk start ARGS`, booted once more if the guest never answered
# (tesk_retry_boot); its messages go to standard error.
tesk_start_retry() {
  local errf rc=0
  errf="$(mktemp)"
  tesk_retry_boot "$errf" tesk start "$@" || rc=$?
  cat "$errf" >&2
  rm -f "$errf"
  return "$rc"
}

# Runs a command line in the running guest over the recorded SSH port,
# independently of tesk (for checks of the guest's state).
tesk_guest_ssh() {
  local port
  port="$(cat "$(tesk_state_dir)/ssh.port")" || return 255
  SSHPASS="${TESK_GUEST_PASSWORD:-wren}" sshpass -e ssh \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o ConnectTimeout=5 -p "$port" root@localhost "$@"
}

tesk_guest_cleanup() {
  local pid pids i
  pids="$(tesk_guest_vm_pid)" || true
  # Also any QEMU of this HOME whose PID file is gone (a start that failed
  # half-way): its command line names the overlay inside the HOME.
  if [[ -n "${TESK_TEST_HOME:-}" ]]; then
    pids+=" $(tesk_guest_qemu_pids_with "file=$TESK_TEST_HOME/")"
  fi
  for pid in $pids; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in $pids; do
    for ((i = 0; i < 50; i++)); do
      tesk_guest_alive "$pid" || break
      sleep 0.1
    done
  done
  if [[ -n "${TESK_TEST_HOME:-}" && -d "$TESK_TEST_HOME" ]]; then
    if [[ "${TESK_GUEST_KEEP_HOME:-}" == 1 ]]; then
      printf 'NOTE: kept the test HOME %s\n' "$TESK_TEST_HOME" >&2
    else
      rm -rf "$TESK_TEST_HOME"
    fi
  fi
}

# Creates the test user (and its group) when missing. A test running at the
# same time may create it first, or hold the lock on the account files while
# it creates its own user (useradd then fails at once): tries again for up to
# 20 s.
tesk_guest_ensure_user() {
  local i
  for ((i = 0; i < 100; i++)); do
    id -u "$1" >/dev/null 2>&1 && return 0
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$1" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  id -u "$1" >/dev/null 2>&1
}

# tesk_guest_ensure_subids: as root, before tesk_guest_as_user, gives the
# test user (created when missing) subordinate ids for the virtiofs daemons'
# user namespace, once: a range after every range the files hold already,
# the same for uids and gids. Other tests share the user. Does nothing when
# not root or when TESK_GUEST_KEEP_ROOT=1; skips without newuidmap.
tesk_guest_ensure_subids() {
  ((EUID == 0)) && [[ "${TESK_GUEST_KEEP_ROOT:-}" != 1 ]] || return 0
  local user="${TESK_GUEST_USER:-tesk-e2e}"
  tesk_guest_ensure_user "$user" || { echo "FAIL: cannot create the test user $user" >&2; exit 1; }
  command -v newuidmap >/dev/null && command -v usermod >/dev/null \
    || tesk_guest_skip "newuidmap (Debian: uidmap) or usermod is missing"
  (
    flock 9
    if ! grep -q "^$user:" /etc/subuid 2>/dev/null || ! grep -q "^$user:" /etc/subgid 2>/dev/null; then
      start=$(cat /etc/subuid /etc/subgid 2>/dev/null \
        | awk -F: 'NF == 3 { e = $2 + $3; if (e > m) m = e } END { print (m > 300000 ? m : 300000) }')
      usermod --add-subuids "$start-$((start + 65535))" --add-subgids "$start-$((start + 65535))" "$user" \
        || { echo "FAIL: cannot give $user subordinate ids" >&2; exit 1; }
    fi
  ) 9>/run/tesk-e2e-subids.lock || exit 1
}

# tesk_guest_as_user SCRIPT ARGS...: as root, runs the test script again as
# the unprivileged test user, as tesk's users run it, and exits with its
# status; does nothing when not root or when TESK_GUEST_KEEP_ROOT=1. The
# source tree and the build tree may be unreadable by that user (a clone in
# a mode-0700 home), so the tests directory and the tesk binary (linked
# statically) are copied to a directory it can read; the guest image, which
# the user must be able to read, is not copied.
tesk_guest_as_user() {
  ((EUID == 0)) || return 0
  [[ "${TESK_GUEST_KEEP_ROOT:-}" == 1 ]] && return 0
  local user="${TESK_GUEST_USER:-tesk-e2e}" script src stage image child rc
  script="$(readlink -f "$1")"
  shift
  src="$(cd "$TESK_GUEST_DIR/../.." && pwd -P)"
  [[ "$script" == "$src/tests/"* ]] \
    || { printf 'tesk_guest_as_user: %s is not a script under %s/tests\n' "$script" "$src" >&2; exit 1; }
  command -v setpriv >/dev/null 2>&1 || tesk_guest_skip "setpriv (util-linux) is not installed; it runs the tests as $user"
  tesk_guest_ensure_user "$user" || { printf 'FAIL: cannot create the test user %s\n' "$user" >&2; exit 1; }
  image="$(tesk_guest_image)" || exit $?
  image="$(readlink -f "$image")"

  stage="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e-stage.XXXXXX")"
  cp -R "$src/tests" "$stage/tests"
  if [[ -n "${TESK_BIN:-}" ]]; then
    cp "$TESK_BIN" "$stage/tesk"
    TESK_BIN="$stage/tesk"
  fi
  chmod -R a+rX "$stage"
  local -a as_user=(setpriv "--reuid=$user" "--regid=$user" --init-groups --)
  if ! (cd / && "${as_user[@]}" test -r "$image" -a -r "$stage/tests/guest/env.sh"); then
    printf 'FAIL: the test user %s cannot read the guest image %s or the copied tests in %s\n' \
      "$user" "$image" "$stage" >&2
    rm -rf "$stage"
    exit 1
  fi

  printf 'NOTE: running %s as the unprivileged user %s (uid %s)\n' "${script#"$src/"}" "$user" "$(id -u "$user")" >&2
  (cd "$stage" && exec env TESK_BIN="${TESK_BIN:-}" TESK_SOURCE_DIR="$stage" TESK_GUEST_IMAGE="$image" \
     USER="$user" LOGNAME="$user" "${as_user[@]}" bash "$stage/${script#"$src/"}" "$@") &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  while :; do
    rc=0
    wait "$child" || rc=$?
    kill -0 "$child" 2>/dev/null || break
  done
  rm -rf "$stage"
  exit "$rc"
}

tesk_guest_env_setup() {
  local image password
  tesk_guest_as_user "$0"
  tesk_guest_choose_qemu
  tesk_guest_need_ssh
  image="$(tesk_guest_image)" || exit $?

  TESK_TEST_HOME="$(mktemp -d "${TMPDIR:-/tmp}/tesk-e2e.XXXXXX")"
  export TESK_TEST_HOME HOME="$TESK_TEST_HOME"
  unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
  # tesk's sockets in a runtime directory of the test's own.
  mkdir -m 700 "$HOME/run"
  export XDG_RUNTIME_DIR="$HOME/run"
  trap tesk_guest_cleanup EXIT

  mkdir -p "$HOME/.local/share/tesk"
  # An overlay whose backing file is the image: a few hundred KiB per test.
  qemu-img create -q -f qcow2 -F qcow2 -b "$(readlink -f "$image")" "$HOME/.local/share/tesk/base.qcow2" \
    || { printf 'FAIL: cannot create an overlay on the guest image %s\n' "$image" >&2; exit 1; }
  export TESK_MEMORY=1G TESK_CPUS=2

  # tesk takes the guest password from its settings file only.
  password="${TESK_GUEST_PASSWORD:-wren}"
  if [[ "$password" != wren ]]; then
    mkdir -p "$HOME/.config/tesk"
    password="${password//\\/\\\\}"
    printf '[vm]\nssh_password = "%s"\n' "${password//\"/\\\"}" >"$HOME/.config/tesk/tesk.toml"
  fi
}

if [[ "${1:-}" != --lib ]]; then
  tesk_guest_env_setup
fi
