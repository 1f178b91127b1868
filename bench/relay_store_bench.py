#!/usr/bin/env python3
"""What the relay's stored state costs per request as it grows, on loopback, printed as one table.

    relay_store_bench.py --build BUILD_DIR [--work DIR] [--samples N] [--groups N] [--crowd N]

Every relay is a real zuvo-relay process with --data in a folder of its own.

  flat     a relay holding --groups (10,000) groups with one share each and one group with --crowd (3,000)
           shares, against a relay holding one group with one share: a recipient's chunk GET and meta
           request, a create in the crowded group, and an honest ping (a group socket's "ping" to its
           "pong"). Medians of --samples requests, the two relays asked in turns so that the machine's
           load falls on both alike; the ratio is the large relay's cost over the small one's (at most 2
           is flat).
  rosters  4,000 fresh groups each storing a 64 KiB roster, while one socket pings the relay every 5 ms:
           the relay's resident memory after, the longest ping meanwhile, and the time from a restart
           (stopped, and killed) to its "listening" line.
  manifest a share whose sealed manifest is 8 MiB: 50 meta requests a second for 5 s, with the honest
           ping meanwhile.
  sync     a create with --sync full (every commit flushed to the disk) against the default, in turns.
  stream   an honest device's ping and chunk PUT (4 MiB + 16 bytes) alone, then while another client
           creates tiny shares without pause for --stream-seconds (20): medians, means and the 99th
           percentile of each with their ratio to the quiet run, the creates made (with their mean
           time), and the largest relay.db-wal seen (sampled every 5 ms).
"""

import argparse
import base64
import concurrent.futures
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import tempfile
import threading
import time


def token(n):
    return base64.urlsafe_b64encode(n.to_bytes(32, "big")).rstrip(b"=").decode()


def group_id(n):
    return f"{n:032x}"


def share_id(n):
    return base64.urlsafe_b64encode(n.to_bytes(16, "big")).rstrip(b"=").decode()


# --- the relay ------------------------------------------------------------------------------------------


class Relay:
    def __init__(self, program, data, extra=()):
        self.program, self.data, self.extra = program, data, list(extra)
        self.start()

    def start(self):
        began = time.monotonic()
        self.process = subprocess.Popen(
            [self.program, "--listen", "127.0.0.1:0", "--data", self.data] + self.extra,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        self.start_seconds = time.monotonic() - began
        if not line.startswith("listening "):
            raise RuntimeError("zuvo-relay did not start")
        self.port = int(line.strip().rsplit(":", 1)[1].split("/")[0])

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait()

    def cpu(self):
        """Processor seconds the relay used so far."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def memory(self, field):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return 0


def relay_options(program):
    """Options that lift the per-address bounds (this benchmark makes thousands of groups from one address)
    and the live shares of a group (its crowded group holds thousands)."""
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
    return [o for name in ("--address-groups-per-hour", "--address-share-bytes", "--address-install-codes",
                           "--address-rooms", "--address-bodies", "--group-shares")
            if name in help_text for o in (name, "0")]


def http(port, method, path, auth=None, body=b""):
    s = socket.create_connection(("127.0.0.1", port))
    try:
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
        if auth:
            head += f"Authorization: Bearer {auth}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("no answer")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
        return int(head.split()[1]), rest
    finally:
        s.close()


class Socket:
    """A group socket: masked text frames out, whole messages in."""

    def __init__(self, port, group, device, auth):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET /g/{group}?d={device}&v=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                        f"Upgrade: websocket\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                        f"Authorization: Bearer {auth}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.s.recv(65536)
            if not chunk:
                raise RuntimeError("upgrade refused")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0] + b" ":
            raise RuntimeError(head.split(b"\r\n")[0].decode())

    def send(self, text):
        payload = text.encode()
        n = len(payload)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.s.sendall(head + b"\0\0\0\0" + payload)  # a zero mask leaves the payload as it is

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            if b0 & 0x0F == 8:
                raise RuntimeError("closed")
            message += payload
            if b0 & 0x80:
                return message.decode(errors="replace")

    def wait_for(self, predicate):
        while True:
            m = self.receive()
            if predicate(m):
                return m

    def ping(self):
        began = time.perf_counter()
        self.send("ping")
        self.wait_for(lambda m: m == "pong")
        return time.perf_counter() - began

    def close(self):
        self.s.close()


class Pinger:
    """An honest device pinging every 5 ms, in a process of its own (so that the benchmark's other
    threads do not delay it); keeps every round trip."""

    def __init__(self, port):
        self.port = port
        self.results, child = multiprocessing.Pipe()
        self.done = multiprocessing.Event()
        ready = multiprocessing.Event()
        self.process = multiprocessing.Process(target=self.run, args=(child, ready), daemon=True)
        self.process.start()
        ready.wait()

    def run(self, out, ready):
        s = Socket(self.port, group_id(0xFFFF_FFFF), group_id(1), token(0xFFFF_FFFF))
        s.wait_for(lambda m: '"hello"' in m)
        ready.set()
        times = []
        while not self.done.is_set():
            times.append(s.ping())
            time.sleep(0.005)
        s.close()
        out.send(times)

    def start(self):
        pass

    def finish(self):
        self.done.set()
        times = self.results.recv()
        self.process.join()
        return times


CHUNK = os.urandom(1024)
OWN = base64.b64encode(b"o" * 60).decode()


def create_body(sid, meta=b"m" * 40):
    expires = int(time.time() * 1000) + 24 * 3600 * 1000
    return (f'{{"id":"{sid}","expires":{expires},"chunks":[1],"size":{len(CHUNK)},'
            f'"meta":"{base64.b64encode(meta).decode()}","own":"{OWN}"}}').encode()


def add_share(port, g, sid, meta=b"m" * 40):
    path = f"/g/{group_id(g)}/shares"
    assert http(port, "POST", path, token(g), create_body(sid, meta))[0] == 201
    assert http(port, "PUT", f"{path}/{sid}/0/0", token(g), CHUNK)[0] == 200
    assert http(port, "POST", f"{path}/{sid}/complete", token(g))[0] == 200


def timed(f):
    began = time.perf_counter()
    f()
    return time.perf_counter() - began


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


# --- scenarios ------------------------------------------------------------------------------------------


def flat(program, work, args, rows):
    options = relay_options(program)
    small = Relay(program, os.path.join(work, "small"), options)
    large = Relay(program, os.path.join(work, "large"), options)
    crowd = 1  # the crowded group of the large relay
    add_share(small.port, crowd, share_id(1))
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda n: add_share(large.port, 1000 + n, share_id(1000 + n)), range(args.groups)))
        list(pool.map(lambda n: add_share(large.port, crowd, share_id(10 ** 6 + n)), range(args.crowd)))
    print(f"  filled the large relay in {time.monotonic() - began:.0f} s", flush=True)
    rows.append(("flat", "large relay resident memory", f"{large.memory('VmRSS') / 2**20:.1f} MiB", ""))

    pings = {r: Socket(r.port, group_id(crowd), group_id(2), token(crowd)) for r in (small, large)}
    for s in pings.values():
        s.wait_for(lambda m: '"hello"' in m)
    made = [0]

    def create(relay):
        made[0] += 1
        sid = share_id(5 * 10 ** 6 + made[0])
        return lambda: http(relay.port, "POST", f"/g/{group_id(crowd)}/shares", token(crowd), create_body(sid))

    # The large relay's share in the crowded group, and one of its 10,000 groups.
    shares = {small: share_id(1), large: share_id(10 ** 6 + args.crowd // 2)}
    operations = [
        ("chunk GET", lambda r: lambda: http(r.port, "GET", f"/s/{shares[r]}/0/0")),
        ("meta", lambda r: lambda: http(r.port, "GET", f"/s/{shares[r]}/meta")),
        ("chunk GET, another group", lambda r: lambda: http(
            r.port, "GET", f"/s/{shares[r] if r is small else share_id(1000 + args.groups // 2)}/0/0")),
        ("create", create),
        ("ping", lambda r: lambda: pings[r].ping()),
    ]
    for name, make in operations:
        times = {small: [], large: []}
        for _ in range(args.samples):
            for r in (small, large):
                times[r].append(timed(make(r)))
        a, b = statistics.median(times[small]), statistics.median(times[large])
        rows.append(("flat", name, f"{ms(a)} -> {ms(b)}", f"{b / a:.2f}x"))
    for s in pings.values():
        s.close()
    small.stop()
    large.stop()


def rosters(program, work, rows):
    relay = Relay(program, os.path.join(work, "rosters"), relay_options(program))
    pinger = Pinger(relay.port)
    pinger.start()
    blob = base64.b64encode(os.urandom(48 * 1024)).decode()  # 65,536 characters: the roster limit

    def put(n):
        s = Socket(relay.port, group_id(10 ** 5 + n), group_id(1), token(10 ** 5 + n))
        s.wait_for(lambda m: '"hello"' in m)
        s.send(f'{{"t":"roster.put","ver":1,"blob":"{blob}"}}')
        s.wait_for(lambda m: m.startswith('{"t":"roster"'))
        s.close()

    before = relay.memory("VmRSS")
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(put, range(4000)))
    spent = time.monotonic() - began
    times = pinger.finish()
    rows.append(("rosters", "4,000 groups of 64 KiB stored", f"{spent:.1f} s", ""))
    rows.append(("rosters", "resident memory before -> after",
                 f"{before / 2**20:.1f} -> {relay.memory('VmRSS') / 2**20:.1f} MiB",
                 f"peak {relay.memory('VmHWM') / 2**20:.1f} MiB"))
    rows.append(("rosters", f"ping meanwhile (median, longest of {len(times)})",
                 f"{ms(statistics.median(times))}, {ms(max(times))}", ""))
    relay.stop()
    relay.start()
    rows.append(("rosters", "restart after a stop: listening after", f"{relay.start_seconds:.3f} s", ""))
    relay.stop(signal.SIGKILL)
    relay.start()
    rows.append(("rosters", "restart after a kill: listening after", f"{relay.start_seconds:.3f} s", ""))
    s = Socket(relay.port, group_id(10 ** 5 + 1234), group_id(1), token(10 ** 5 + 1234))
    hello = s.wait_for(lambda m: '"hello"' in m)
    rows.append(("rosters", "a roster after the restarts", "kept" if '"roster"' in hello else "LOST", ""))
    s.close()
    relay.stop()


def manifest(program, work, rows):
    relay = Relay(program, os.path.join(work, "manifest"), relay_options(program))
    # A manifest whose base64 is just under 8 MiB, so the create request fits the 8 MiB body limit.
    add_share(relay.port, 7, share_id(7), os.urandom(6 * 2**20 - 4096))
    pinger = Pinger(relay.port)
    pinger.start()
    cpu = relay.cpu()
    metas, stop = [], time.monotonic() + 5

    def meta():
        metas.append(timed(lambda: http(relay.port, "GET", f"/s/{share_id(7)}/meta")))

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        sent = 0
        began = time.monotonic()
        while time.monotonic() < stop:
            pool.submit(meta)
            sent += 1
            time.sleep(max(0.0, began + sent / 50 - time.monotonic()))
    times = pinger.finish()
    rows.append(("manifest", f"{len(metas)} meta of 8 MiB in 5 s (median)", ms(statistics.median(metas)),
                 f"relay {relay.cpu() - cpu:.2f} s of processor"))
    rows.append(("manifest", f"ping meanwhile (median, longest of {len(times)})",
                 f"{ms(statistics.median(times))}, {ms(max(times))}", ""))
    relay.stop()


def sync(program, work, args, rows):
    options = relay_options(program)
    normal = Relay(program, os.path.join(work, "sync-normal"), options)
    full = Relay(program, os.path.join(work, "sync-full"), options + ["--sync", "full"])
    times = {normal: [], full: []}
    for n in range(args.samples):
        for r in (normal, full):
            sid = share_id(9 * 10 ** 6 + n)
            times[r].append(timed(lambda: http(r.port, "POST", f"/g/{group_id(9)}/shares", token(9),
                                               create_body(sid))))
    a, b = statistics.median(times[normal]), statistics.median(times[full])
    rows.append(("sync", "create: --sync normal -> full", f"{ms(a)} -> {ms(b)}", f"{b / a:.2f}x"))
    normal.stop()
    full.stop()


CHUNK_BODY = 4 * 2**20 + 16  # a share chunk as the app seals it


def stream_creates(port, group, done, counted, spent):
    """Creates tiny shares back to back until `done`; counts them in `counted`, their time in `spent`."""
    n, began = 0, time.perf_counter()
    while not done.is_set():
        n += 1
        sid = share_id(7 * 10 ** 7 + n)
        http(port, "POST", f"/g/{group_id(group)}/shares", token(group), create_body(sid))
    counted.value, spent.value = n, time.perf_counter() - began


def stream(program, work, args, rows):
    relay = Relay(program, os.path.join(work, "stream"), relay_options(program))
    wal = os.path.join(relay.data, "relay.db-wal")
    honest, streamer = 11, 12
    body = os.urandom(CHUNK_BODY)
    puts = 4  # chunks of the honest share, uploaded again and again (each PUT replaces its file)
    expires = int(time.time() * 1000) + 24 * 3600 * 1000
    path = f"/g/{group_id(honest)}/shares"
    create = (f'{{"id":"{share_id(11)}","expires":{expires},"chunks":[{puts}],"size":{puts * CHUNK_BODY},'
              f'"meta":"{base64.b64encode(b"m" * 40).decode()}","own":"{OWN}"}}').encode()
    assert http(relay.port, "POST", path, token(honest), create)[0] == 201
    next_chunk = [0]

    def put():
        next_chunk[0] += 1
        status = http(relay.port, "PUT", f"{path}/{share_id(11)}/0/{next_chunk[0] % puts}", token(honest), body)[0]
        assert status == 200, status

    def run(seconds):
        pinger = Pinger(relay.port)
        largest, stop = [0], threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    largest[0] = max(largest[0], os.path.getsize(wal))
                except OSError:
                    pass
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        put_times, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            put_times.append(timed(put))
            time.sleep(0.2)
        ping_times = pinger.finish()
        stop.set()
        sampler.join()
        return ping_times, put_times, largest[0]

    def p99(times):
        return sorted(times)[int(len(times) * 0.99)]

    quiet = run(args.stream_seconds / 2)
    done, counted, spent = multiprocessing.Event(), multiprocessing.Value("q", 0), multiprocessing.Value("d", 0)
    creator = multiprocessing.Process(target=stream_creates, args=(relay.port, streamer, done, counted, spent))
    creator.start()
    busy = run(args.stream_seconds)
    done.set()
    creator.join()
    for name, i in (("ping", 0), ("chunk PUT", 1)):
        a, b = quiet[i], busy[i]
        for what, f in (("median", statistics.median), ("mean", statistics.mean), ("p99", p99)):
            rows.append(("stream", f"{name} {what}: quiet -> streaming", f"{ms(f(a))} -> {ms(f(b))}",
                         f"{f(b) / f(a):.2f}x"))
    rows.append(("stream", f"creates streamed in {args.stream_seconds} s", str(counted.value),
                 f"{ms(spent.value / max(counted.value, 1))} each"))
    rows.append(("stream", "largest relay.db-wal: quiet, streaming",
                 f"{quiet[2] / 2**20:.1f} MiB, {busy[2] / 2**20:.1f} MiB", ""))
    relay.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work")
    parser.add_argument("--samples", type=int, default=300)
    parser.add_argument("--groups", type=int, default=10_000)
    parser.add_argument("--crowd", type=int, default=3_000)
    parser.add_argument("--stream-seconds", type=float, default=20)
    parser.add_argument("--only", default="flat,rosters,manifest,sync,stream")
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "tools", "relay", "zuvo-relay"))
    work = args.work or tempfile.mkdtemp(prefix="zuvo-relay-store-bench-")
    rows = []
    try:
        for name in args.only.split(","):
            print(f"== {name}", flush=True)
            if name == "flat":
                flat(program, work, args, rows)
            elif name == "rosters":
                rosters(program, work, rows)
            elif name == "manifest":
                manifest(program, work, rows)
            elif name == "sync":
                sync(program, work, args, rows)
            elif name == "stream":
                stream(program, work, args, rows)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


if __name__ == "__main__":
    main()
