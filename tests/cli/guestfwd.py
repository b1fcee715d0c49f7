#!/usr/bin/env python3
"""Stands in for QEMU's guestfwd with a command: listens on a loopback port
(written to the file named first), and for each connection runs the command
given after it with the connection as its standard input, output and error.

    guestfwd.py PORT_FILE COMMAND [ARGS...]
"""
import os
import socket
import subprocess
import sys

port_file, cmd = sys.argv[1], sys.argv[2:]
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    conn, _ = srv.accept()
    subprocess.Popen(cmd, stdin=conn, stdout=conn, stderr=conn, close_fds=True)
    conn.close()
