#!/usr/bin/env python3
"""A login's far side for the command-line tests: runs the remote command
(the last argument) as the guest's sshd would, with bash in a session and
process group of its own, and exits with its status, or 255 when a signal
ended it (as ssh reports it). The guest's /run and /workspace are in the directory
$FAKE_GUEST_RUN, and mount and umount fail. Each session's PID is appended to
$TESK_TEST_CALLS/guest-sessions. The connection goes with the VM: once the
process in $FAKE_VM_PIDFILE has ended, the session's group is killed and
this exits 255 with ssh's words for it. SIGINT, SIGTERM and SIGHUP end this
process as they end ssh.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, signal.SIG_DFL)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# The guest's directories are under $FAKE_GUEST_RUN, and nothing is mounted.
guest = os.environ["FAKE_GUEST_RUN"]
line = sys.argv[-1].replace("/run/", guest + "/").replace("/workspace/", guest + "/workspace/")
line = "mount() { return 1; }; umount() { return 1; }; " + line
vm = int(open(os.environ["FAKE_VM_PIDFILE"]).read().strip())
# Orphans of the session come here and are reaped at once, as the guest's
# init does (a zombie still counts as a member of its process group).
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
# The Popen object is kept: dropped, it would reap a session that has already
# ended (its finaliser polls), and the wait below would never see its status.
proc = subprocess.Popen(["bash", "-c", line], start_new_session=True)
session = proc.pid
with open(os.path.join(os.environ["TESK_TEST_CALLS"], "guest-sessions"), "a") as f:
    f.write(f"{session}\n")
status = None
while status is None:
    while True:
        try:
            pid, st = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
        if pid == session:
            status = st
    if status is not None:
        break
    if not alive(vm):
        os.killpg(session, signal.SIGKILL)
        sys.stderr.write("Connection to localhost closed by remote host.\r\n")
        sys.exit(255)
    time.sleep(0.02)
sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 255)
