#!/usr/bin/env python3
"""An honest transfer through zuvo-relay while another address holds request bodies half sent.

One client (127.0.0.1) keeps 100 connections that announce 8 MiB share-chunk bodies and hold back their
last byte, renewing them every 8 s (the relay drops a body that has not arrived within 10 s). Two devices
on another address (127.0.0.2) send 10 MB from one to the other in data-message sized pieces through
the same relay. The table gives the transfer's median time alone and under the held bodies (median of
--repeat runs each) and their ratio (at most 2 wanted).

    bench/held_bodies_bench.py [--build build] [--repeat 5]
"""

import argparse
import base64
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

PIECES = 40
PIECE = 262_144 + 40  # a data message: header, chunk and tag
BODY = 8 * 1024 * 1024
HOLDERS = 100


def token(seed):
    return base64.urlsafe_b64encode(bytes([seed]) * 32).rstrip(b"=").decode()


def hex_id(fill, tail=0):
    t = format(tail, "x")
    return (fill * 32)[: 32 - len(t)] + t


class WebSocket:
    """A WebSocket client on a blocking socket: masked frames with a zero key, so the payload goes as is."""

    def __init__(self, port, path, bearer, source):
        self.sock = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             f"Authorization: Bearer {bearer}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the relay closed the upgrade")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.split(b"\r\n")[0].decode())

    def send(self, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x82, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x82, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x82, 0x80 | 127, n)
        self.sock.sendall(head + b"\0\0\0\0" + payload)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the relay ended the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        """The next message: (opcode, payload)."""
        message, opcode = b"", None
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(n)
            if b0 & 0x0F:
                opcode = b0 & 0x0F
            message += payload
            if b0 & 0x80:
                return opcode, message

    def close(self):
        self.sock.close()


def transfer(port, round_):
    """Seconds for 10 MB from one device to another on 127.0.0.2."""
    group, sender_id, receiver_id = hex_id("b"), hex_id("1", round_), hex_id("2", round_)
    receiver = WebSocket(port, f"/g/{group}?d={receiver_id}&v=1", token(7), "127.0.0.2")
    sender = WebSocket(port, f"/g/{group}?d={sender_id}&v=1", token(7), "127.0.0.2")
    sender.receive()  # hello
    receiver.receive()  # hello
    receiver.receive()  # presence
    recipient = bytes.fromhex(receiver_id)
    started = time.monotonic()
    writer = threading.Thread(target=lambda: [sender.send(recipient + bytes([i % 256]) * PIECE)
                                              for i in range(PIECES)])
    writer.start()
    got = 0
    while got < PIECES:
        opcode, message = receiver.receive()
        if opcode == 2 and len(message) == 16 + PIECE:
            got += 1
    seconds = time.monotonic() - started
    writer.join()
    sender.close()
    receiver.close()
    return seconds


class HeldBodies:
    """HOLDERS bodies announced from 127.0.0.1 and held one byte short, renewed every 8 s."""

    def __init__(self, port):
        self.port, self.stop, self.held, self.refused = port, threading.Event(), [], 0
        self.thread = threading.Thread(target=self.run)

    def open_all(self):
        socks = []
        for i in range(HOLDERS):
            s = socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.1", 0))
            s.sendall((f"PUT /g/{hex_id('a', i)}/shares/{'h' * 22}/0/0 HTTP/1.1\r\nHost: x\r\n"
                       f"Content-Length: {BODY}\r\n\r\n").encode())
            socks.append(s)
        time.sleep(0.2)
        refused = 0
        for s in socks:
            s.setblocking(False)
            try:
                answered = s.recv(12).startswith(b"HTTP/1.1 ")
            except BlockingIOError:
                answered = False
            s.setblocking(True)
            if answered:
                refused += 1
            else:
                s.sendall(b"h" * (BODY - 1))
        return socks, refused

    def run(self):
        while not self.stop.is_set():
            socks, self.refused = self.open_all()
            old, self.held = self.held, socks
            for s in old:
                s.close()
            self.stop.wait(8)
        for s in self.held:
            s.close()

    def __enter__(self):
        self.thread.start()
        time.sleep(1)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    relay = subprocess.Popen([os.path.join(args.build, "tools", "relay", "zuvo-relay"), "--listen", "127.0.0.1:0"],
                             stdout=subprocess.PIPE, text=True)
    try:
        line = relay.stdout.readline()
        if not line.startswith("listening "):
            sys.exit("zuvo-relay did not start")
        port = int(line.split(":")[-1].split("/")[0])
        transfer(port, 99)  # the relay's first transfer pays for what it allocates once
        alone = [transfer(port, r) for r in range(args.repeat)]
        with HeldBodies(port) as held:
            attacked = [transfer(port, 100 + r) for r in range(args.repeat)]
            refused = held.refused
        a, b = statistics.median(alone), statistics.median(attacked)
        print(f"{'honest 10 MB transfer':<32}{'seconds':>10}")
        print(f"{'alone':<32}{a:>10.3f}")
        print(f"{'100 held 8 MiB bodies':<32}{b:>10.3f}")
        print(f"time ratio {b / a:.2f} (at most 2 wanted); {refused} of {HOLDERS} bodies refused before "
              "they were read")
    finally:
        relay.terminate()
        relay.wait()


if __name__ == "__main__":
    main()
