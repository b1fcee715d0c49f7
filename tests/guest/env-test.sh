#!/usr/bin/env bash
# The shared e2e helpers, against stand-ins (no VM): tesk_start_retry boots
# once more only when the guest never answered, and cleanup kills the VM of
# the PID file and removes the HOME. Runs under `set -e`, as a test may.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
# shellcheck source=env.sh
. "$here/env.sh" --lib
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# A stand-in tesk: each call is counted; `start` fails the way the script
# in $FAKE_PLAN says for that call ("hang", "other" or "ok").
cat >"$work/tesk" <<'EOF'
#!/bin/bash
n=$(($(cat "$FAKE_DIR/calls" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE_DIR/calls"
case "$(sed -n "${n}p" <<<"$FAKE_PLAN")" in
  hang)  echo "[INFO] Starting VM..."
         echo "[ERROR] VM started but SSH not available: timed out after 2m0s" >&2; exit 1 ;;
  other) echo "[ERROR] failed to start QEMU: exit status 1" >&2; exit 1 ;;
  *)     echo "[INFO] VM started successfully" ;;
esac
EOF
chmod +x "$work/tesk"
export TESK_BIN="$work/tesk" FAKE_DIR="$work" HOME="$work/home"
mkdir -p "$HOME/.local/state/tesk"

calls() { cat "$work/calls"; rm -f "$work/calls"; }

FAKE_PLAN=$'hang\nok' tesk_start_retry 2>/dev/null || fail "a hung first boot was not retried into success"
[[ "$(calls)" == 2 ]] || fail "a hung first boot did not lead to exactly one more start"

rc=0
FAKE_PLAN=$'other\nok' tesk_start_retry 2>/dev/null || rc=$?
((rc == 1)) || fail "a start that failed for another reason returned $rc, not 1"
[[ "$(calls)" == 1 ]] || fail "a start that failed for another reason was retried"

rc=0
FAKE_PLAN=$'hang\nhang\nok' tesk_start_retry 2>/dev/null || rc=$?
((rc == 1)) || fail "two hung boots returned $rc, not 1"
[[ "$(calls)" == 2 ]] || fail "more than one retry"

# Any command that boots: the output is the last attempt's, the errors too.
out=$(FAKE_PLAN=$'hang\nok' tesk_retry_boot "$work/err" tesk run true 2>/dev/null) \
  || fail "a hung first boot of run was not retried into success"
[[ "$out" == "[INFO] VM started successfully" ]] || fail "tesk_retry_boot printed: $out"
[[ ! -s "$work/err" ]] || fail "the errors of the first attempt were kept: $(cat "$work/err")"
[[ "$(calls)" == 2 ]] || fail "a hung first boot of run did not lead to exactly one more run"

# Cleanup: a process recorded in the PID file that is QEMU by name is
# killed; the HOME goes.
cp "$(command -v sleep)" "$work/qemu-system-x86_64"
"$work/qemu-system-x86_64" 300 &
vm=$!
disown "$vm"
echo "$vm" >"$HOME/.local/state/tesk/vm.pid"
[[ "$(tesk_guest_vm_pid)" == "$vm" ]] || fail "tesk_guest_vm_pid does not report the running VM"
TESK_TEST_HOME="$HOME" tesk_guest_cleanup
! tesk_guest_alive "$vm" || fail "cleanup left the VM running"
[[ ! -e "$HOME" ]] || fail "cleanup left the HOME"

# A VM that has exited but is not reaped yet (a zombie) is not running: its
# parent here is a sleep that never waits for it.
( "$work/qemu-system-x86_64" 0.1 & echo $! >"$work/zombie"; exec sleep 30 ) &
zombie_parent=$!
trap 'kill "$zombie_parent" 2>/dev/null; rm -rf "$work"' EXIT
sleep 1
mkdir -p "$HOME/.local/state/tesk"
cp "$work/zombie" "$HOME/.local/state/tesk/vm.pid"
[[ "$(awk '{ print $3 }' "/proc/$(cat "$work/zombie")/stat")" == Z ]] || fail "the stand-in did not become a zombie"
! tesk_guest_vm_pid >/dev/null || fail "an exited, unreaped VM was taken for a running one"

# A PID file naming some other live process is not the VM.
mkdir -p "$HOME/.local/state/tesk"
echo $$ >"$HOME/.local/state/tesk/vm.pid"
! tesk_guest_vm_pid >/dev/null || fail "a non-QEMU process was taken for the VM"
# Where KVM cannot run the guest, tesk is told so through its accel setting;
# nothing is put on PATH in front of QEMU.
if command -v qemu-system-x86_64 >/dev/null && command -v qemu-img >/dev/null; then
  path_before=$PATH
  (TESK_GUEST_ACCEL=tcg; unset TESK_ACCEL; tesk_guest_choose_qemu
   [[ "$TESK_ACCEL" == tcg && "$(tesk_guest_cpu)" == max ]] || fail "tcg: TESK_ACCEL=${TESK_ACCEL-unset}"
   [[ "$PATH" == "$path_before" ]] || fail "tcg: PATH changed to $PATH") || exit 1
  (TESK_GUEST_ACCEL=kvm; unset TESK_ACCEL; tesk_guest_choose_qemu
   [[ "$TESK_ACCEL" == kvm && "$(tesk_guest_cpu)" == host ]] || fail "kvm: TESK_ACCEL=${TESK_ACCEL-unset}") || exit 1
fi

# As root, a script runs again as the test user, even with the tesk binary
# in a directory that user cannot read; the staged copy is removed after.
# An image the user cannot read is refused.
if ((EUID == 0)) && command -v setpriv >/dev/null 2>&1; then
  private="$work/private"  # under $work, mode 0700
  mkdir -p "$private"
  printf '#!/bin/sh\necho stand-in tesk\n' >"$private/tesk"
  chmod 755 "$private/tesk"
  shared="$(mktemp -d)"
  trap 'kill "$zombie_parent" 2>/dev/null; rm -rf "$work" "$shared"' EXIT
  chmod 755 "$shared"
  echo image >"$shared/base.qcow2"
  cp "$shared/base.qcow2" "$private/base.qcow2"
  out="$(TESK_BIN="$private/tesk" TESK_GUEST_IMAGE="$shared/base.qcow2" bash "$here/as-user-probe.sh" one 'two words' 2>/dev/null)" \
    || fail "the script did not run as the test user"
  uid="$(id -u "${TESK_GUEST_USER:-tesk-e2e}")"
  ((uid != 0)) || fail "the test user is root"
  [[ "${out%%$'\n'*}" == "uid=$uid args=one|two words bin=stand-in tesk image=image" ]] \
    || fail "as the test user: $out"
  stage="${out##*source=}"
  [[ "$stage" != "$(cd "$here/../.." && pwd -P)" && ! -e "$stage" ]] || fail "the staged copy $stage is left"
  rc=0
  err="$(TESK_BIN="$private/tesk" TESK_GUEST_IMAGE="$private/base.qcow2" bash "$here/as-user-probe.sh" 2>&1)" || rc=$?
  ((rc == 1)) && [[ "$err" == *"cannot read the guest image $private/base.qcow2"* ]] \
    || fail "an image the test user cannot read: status $rc: $err"
else
  printf 'NOTE: not root (or no setpriv): the run as the test user is not checked here\n' >&2
fi
# The test user: a useradd that fails while another test holds the lock on
# the account files is tried again until the user exists.
mkdir -p "$work/accounts"
cat >"$work/accounts/useradd" <<'EOF'
#!/bin/bash
n=$(($(cat "$FAKE_DIR/useradd-calls" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE_DIR/useradd-calls"
((n >= 3)) || { echo "useradd: cannot lock /etc/passwd; try again later." >&2; exit 1; }
echo "${@: -1}" >"$FAKE_DIR/made-user"
EOF
cat >"$work/accounts/id" <<'EOF'
#!/bin/bash
[[ "$(cat "$FAKE_DIR/made-user" 2>/dev/null)" == "${@: -1}" ]]
EOF
chmod +x "$work/accounts/useradd" "$work/accounts/id"
PATH="$work/accounts:$PATH" tesk_guest_ensure_user tesk-fake-user \
  || fail "a useradd that met a held lock twice was not tried again"
[[ "$(cat "$work/useradd-calls")" == 3 ]] || fail "useradd ran $(cat "$work/useradd-calls") times, not 3"
PATH="$work/accounts:$PATH" tesk_guest_ensure_user tesk-fake-user || fail "an existing user"
[[ "$(cat "$work/useradd-calls")" == 3 ]] || fail "useradd ran for a user that exists"

echo "PASS: e2e helpers"
