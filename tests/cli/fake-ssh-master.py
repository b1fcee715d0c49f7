#!/usr/bin/env python3
"""A stand-in SSH master for the command-line tests: listens on the control
socket (the first argument), writes its PID to the file named by the second,
and answers every connection with one byte, until it is killed.
"""
import os
import socket
import sys

s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
open(sys.argv[2], "w").write(str(os.getpid()))
while True:
    c = s.accept()[0]
    c.send(b"h")
    c.close()
