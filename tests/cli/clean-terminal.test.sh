#!/bin/bash
# clean answered on a real terminal (a pseudo-terminal): the reply is typed
# after the prompt appears, Enter ends the line, Ctrl-D at the start of a line
# is the end of input. Only y or Y as the first word confirms.
source "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || skip "python3 is needed to drive a pseudo-terminal"

# on_tty KEYS CMD...: runs CMD on a new pseudo-terminal, types KEYS once the
# prompt shows, prints everything the terminal showed (carriage returns
# removed) and exits with CMD's status.
on_tty() {
  python3 - "$@" <<'PY' | tr -d '\r'
import os, pty, select, signal, sys, time
keys = sys.argv[1].encode().decode("unicode_escape").encode("latin-1")
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
out, sent, deadline = b"", False, time.time() + 30
while time.time() < deadline:
    if not sent and b"[y/N] " in out:
        os.write(fd, keys)
        sent = True
    ready, _, _ = select.select([fd], [], [], 0.1)
    if not ready:
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:  # the terminal is gone once the child has exited
        break
    if not data:
        break
    out += data
else:
    os.kill(pid, signal.SIGKILL)
    out += b"\n<timed out>\n"
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
sys.exit(os.waitstatus_to_exitcode(status))
PY
  return "${PIPESTATUS[0]}"
}

PROMPT="[WARN] This will delete ALL TESK data
  - Data directory:  $DATA
  - State directory: $STATE
  - Cache directory: $CACHE
  - Config directory: $CONF

[WARN] This operation CANNOT be undone!

Are you absolutely sure? [y/N] "

populate() { mkdir -p "$DATA" "$STATE" "$CACHE" "$CONF"; echo img >"$DATA/base.qcow2"; }

# keys, what the terminal echoes of them, and whether they confirm.
cases=(
  'y\r|y|yes'
  ' Y extra\r| Y extra|yes'
  'yes\r|yes|no'
  'n\r|n|no'
  '\r||no'
  '\x04||eof'
)
for c in "${cases[@]}"; do
  IFS='|' read -r keys echoed confirms <<<"$c"
  populate
  set +e
  shown=$(on_tty "$keys" "$TESK_BIN" clean; printf x)
  rc=$?
  set -e
  shown=${shown%x}
  expect_eq "keys '$keys': status" "$rc" 0
  case $confirms in
    yes)
      expect_eq "keys '$keys': terminal" "$shown" "$PROMPT$echoed
[INFO] Removing TESK data directories...
[INFO]   - Deleting: $DATA
[INFO]   - Deleting: $STATE
[INFO]   - Deleting: $CACHE
[INFO]   - Deleting: $CONF
[INFO] TESK cleaned successfully!

All TESK data has been removed from your system.
Next run of 'tesk start' will initialize everything from scratch.

"
      [ ! -e "$DATA" ] || fail "keys '$keys': the data directory is still there" ;;
    no)
      expect_eq "keys '$keys': terminal" "$shown" "$PROMPT$echoed
[INFO] Clean cancelled
"
      [ -f "$DATA/base.qcow2" ] || fail "keys '$keys': data was deleted" ;;
    eof)
      # No line break was typed, so the message continues on the prompt's line.
      expect_eq "keys '$keys': terminal" "$shown" "$PROMPT[INFO] Clean cancelled
"
      [ -f "$DATA/base.qcow2" ] || fail "keys '$keys': data was deleted" ;;
  esac
done
