#!/usr/bin/env python3
"""The physical anchor of the transfer benchmark: one file copied over TCP with no cipher and no protocol.

    bare_copy.py receive PORT OUT      # listens, reads the socket and writes OUT until the sender closes;
                                       # prints the seconds from the connection to the last byte written
    bare_copy.py send HOST PORT FILE   # connects and sends FILE with sendfile(2)

Each side is one process with one thread. transfer_bench.py starts both and takes the receiver's time.
"""

import os
import socket
import sys
import time

BLOCK = 1024 * 1024


def receive(port, out):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(1)
    print("listening", flush=True)
    conn, _ = server.accept()
    started = time.monotonic()
    buffer = bytearray(BLOCK)
    view = memoryview(buffer)
    total = 0
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while True:
            n = conn.recv_into(buffer)
            if n == 0:
                break
            written = 0
            while written < n:
                written += os.write(fd, view[written:n])
            total += n
    finally:
        os.close(fd)
    seconds = time.monotonic() - started
    conn.close()
    print(f"{seconds:.6f} {total}", flush=True)


def send(host, port, path):
    conn = socket.create_connection((host, port))
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        offset = 0
        while offset < size:
            n = os.sendfile(conn.fileno(), f.fileno(), offset, size - offset)
            if n == 0:
                break
            offset += n
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)  # the receiver closes once it has written everything
    conn.close()


if __name__ == "__main__":
    if sys.argv[1] == "receive":
        receive(int(sys.argv[2]), sys.argv[3])
    else:
        send(sys.argv[2], int(sys.argv[3]), sys.argv[4])
