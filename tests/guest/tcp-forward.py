#!/usr/bin/env python3
"""Stands in for another account's listener on a loopback port: passes each
connection to 127.0.0.1:LISTEN_PORT on to 127.0.0.1:TARGET_PORT, both ways,
until killed. READY_FILE is created once the port is listening.

    tcp-forward.py LISTEN_PORT TARGET_PORT READY_FILE
"""
import socket
import sys
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


listen_port, target_port, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", listen_port))
srv.listen(16)
open(ready, "w").close()
while True:
    conn, _ = srv.accept()
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        conn.close()
        continue
    threading.Thread(target=pipe, args=(conn, upstream), daemon=True).start()
    threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
