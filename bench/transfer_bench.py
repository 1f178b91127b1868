#!/usr/bin/env python3
"""Transfers through a relay on loopback: Zuvo against magic-wormhole, in one run, one table.

    transfer_bench.py --build BUILD_DIR [--work DIR] [--only S1,S2,S3,S4,S5,S6,P2P]

Scenarios (each for both systems, everything on 127.0.0.1 unless said otherwise):
  S1  one 1 GiB file through the relay: MiB/s, CPU seconds per GiB of sender, receiver and relay, peak
      memory (resident) of sender and receiver. Run --repeat times (3) per system; the run with the
      median rate is shown.
  S2  one 1 GiB file over a direct connection: both sides, the relay (Zuvo's, or magic-wormhole's mailbox
      server and transit relay) in a network namespace of their own (needs root), the data over the two
      ends of a veth pair. Zuvo's peers run with local-network links on and must end on path lan;
      magic-wormhole runs without --no-listen, so it connects directly. MiB/s, median of --repeat runs.
  S3  500 files in a 16-level tree, sizes spread evenly from 0 to 4 MiB: total time and files per second.
  S4  the relay killed when about half of a 1 GiB file has arrived and started again 2 s later on the
      same port: bytes sent again and total time.
  S5  a 1 KiB file between two connected, paired devices, 20 sends: median and longest time from `send`
      to "received". magic-wormhole's whole run for the same file (median of 3) is shown beside it.
  S6  8 pairs of devices in 8 groups, each sending 512 MiB at the same time through one (fresh) relay:
      aggregate MiB/s, the relay's CPU seconds and peak memory; the run with the median rate of
      --repeat runs (with --baseline-threads, the two settings take turns). Zuvo only.
  P2P the 1 GiB file over a peer-to-peer data channel (WebRTC on GStreamer), in the same kind of
      namespace as S2: Zuvo's peers run with peer-to-peer links only and must end on path p2p. A
      transfer starts on the relay and moves to the channel once it is open; a smaller file is done
      over the relay before that. MiB/s, median of --repeat runs. Zuvo only; shown beside
      magic-wormhole's direct rate when S2 ran too.

The physical anchor: the same file copied over TCP with no cipher and no protocol (bench/bare_copy.py:
sendfile on one side, read and write on the other, one process with one thread each), median of --repeat
runs, measured in the same run beside S1 (over loopback) and S2 (in S2's namespace, to the same address).
Zuvo's S1 and S2 rates are shown as a share of it.

--cipher-threads N starts every zuvo-peer with that many cipher workers (0 = sealing and opening on the
event loop); --baseline-threads N runs S1, S2 and S6 of Zuvo a second time with N in the same run and shows
them in a column of their own.

Zuvo runs as zuvo-relay and two zuvo-peer processes, paired before anything is timed. magic-wormhole
runs with its own mailbox server and transit relay started here, and `--no-listen` on both sides, so
its bytes cross its relay too. Its times start when its programs start, so they include its start-up
and key exchange; that fixed part is measured with a 1-byte file and shown separately, and its rates
are computed without it. magic-wormhole cannot resume: after the relay comes back it starts over.

How things are measured: CPU time from /proc/PID/stat (long-running processes, before and after) or
from wait4 (magic-wormhole's per-transfer programs); peak memory is the kernel's high-water mark of
resident memory (VmHWM or ru_maxrss). Zuvo's bytes sent again are the sender's socket writes (wchar
of /proc/PID/io) in S4 minus those of the same file sent without interruption; magic-wormhole's are
what had reached the receiver before the kill, all of which it sends again.
"""

import argparse
import filecmp
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "peer"))
from zuvo_processes import Namespace, Peer, ProcessError, Relay, pair, self_id  # noqa: E402

# Arguments every zuvo-peer of this run gets (--cipher-threads).
PEER_ARGS = []

MiB = 1024 * 1024
GiB = 1024 * MiB
TICK = os.sysconf("SC_CLK_TCK")
WORMHOLE_PYTHON = "/usr/bin/python3"


# ---- process figures ----

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def written(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def alive(proc):
    """True while the child runs; unlike poll() it leaves an ended child for wait4."""
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_rusage(proc):
    """Waits for a child and gives (exit code, CPU seconds, peak resident bytes)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def settle():
    """Writes back what earlier steps left dirty, so no transfer pays for another one's disk writes."""
    os.sync()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise ProcessError(f"nothing listens on port {port}")


def stop(proc, sig=signal.SIGTERM):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


# ---- sample data ----

_BLOCK = random.Random(20261216).randbytes(4 * MiB)


def write_random(path, size, seed):
    """`size` bytes that neither repeat within 32 KiB nor compress: a fixed random block, rotated and
    salted differently for every 4 MiB piece and every seed."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left, n = size, 0
        while left > 0:
            turn = (seed * 7919 + n * 8191) % len(_BLOCK)
            part = (seed * 1_000_003 + n).to_bytes(8, "little") + _BLOCK[turn + 8:] + _BLOCK[:turn]
            f.write(part[:min(left, len(part))])
            left -= min(left, len(part))
            n += 1
    return path


def make_tree(root, files=500, levels=16, largest=4 * MiB):
    """`files` files spread over a chain of `levels` folders (the root counts as the first), sizes
    spread evenly from 0 to `largest`."""
    folders = [root]
    for level in range(1, levels):
        folders.append(os.path.join(folders[-1], f"level{level:02d}"))
    for i in range(files):
        size = largest * i // (files - 1)
        write_random(os.path.join(folders[i % levels], f"file{i:03d}.bin"), size, 1000 + i)
    return root


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(os.path.join(a, d), os.path.join(b, d))
                                               for d in cmp.common_dirs)


# ---- Zuvo ----

class ZuvoSide:
    def __init__(self, build, work, wrapper=None, direct=None):
        self.relay_program = os.path.join(build, "tools", "relay", "zuvo-relay")
        self.peer_program = os.path.join(build, "tools", "peer", "zuvo-peer")
        self.work = work
        self.wrapper = wrapper
        self.peer_args = (["--direct", direct] if direct else []) + PEER_ARGS
        self.relay = self.sender = self.receiver = None

    def start(self):
        self.relay = Relay(self.relay_program, os.path.join(self.work, "relay"), wrapper=self.wrapper).start()
        self.sender = Peer(self.peer_program, self.relay.url, os.path.join(self.work, "sender"), "Sender",
                           wrapper=self.wrapper, extra_args=self.peer_args).start()
        self.receiver = Peer(self.peer_program, self.relay.url, os.path.join(self.work, "receiver"),
                             "Receiver", wrapper=self.wrapper, extra_args=self.peer_args).start()
        pair(self.sender, self.receiver)
        self.sender_id, self.receiver_id = self_id(self.sender), self_id(self.receiver)
        self.sender.wait_peer_online(self.receiver_id)
        self.receiver.wait_peer_online(self.sender_id)

    def stop(self):
        for peer in (self.sender, self.receiver):
            if peer:
                peer.quit()
        if self.relay:
            self.relay.stop()

    def clear_incoming(self):
        shutil.rmtree(os.path.join(self.receiver.state_dir, "incoming"), ignore_errors=True)

    def transfer(self, path, during=None, timeout=900):
        """Sends `path` and waits until it landed; gives (seconds, received event). `during` gets the
        receiver's event index at the start and runs while the transfer is under way."""
        self.clear_incoming()
        settle()
        s0, r0 = self.sender.mark(), self.receiver.mark()
        started = time.monotonic()
        self.sender.send(cmd="send", peer=self.receiver_id, paths=[path])
        if during:
            during(r0)
        received = self.receiver.wait_for(lambda e: e["ev"] == "received" and e["ok"], timeout, r0)
        seconds = received["_at"] - started
        sent = self.sender.wait_for(lambda e: e["ev"] in ("sent", "error"), timeout, s0)
        if sent["ev"] != "sent" or not sent["ok"]:
            raise ProcessError(f"Zuvo send failed: {sent}")
        return seconds, received

    def landed(self, received, name):
        return os.path.join(self.receiver.state_dir, "incoming", received["transfer"], name)

    def s1(self, big):
        pids = {"sender": self.sender.pid, "receiver": self.receiver.pid, "relay": self.relay.pid}
        cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
        wchar0 = written(self.sender.pid)
        seconds, received = self.transfer(big)
        cpu = {k: cpu_seconds(p) - cpu0[k] for k, p in pids.items()}
        self.clean_wchar = written(self.sender.pid) - wchar0
        if not filecmp.cmp(big, self.landed(received, os.path.basename(big)), shallow=False):
            raise ProcessError("Zuvo S1: the received file differs")
        size = os.path.getsize(big)
        return {
            "seconds": seconds, "setup": 0.0, "rate": size / MiB / seconds,
            "cpu_sender": cpu["sender"] * GiB / size, "cpu_receiver": cpu["receiver"] * GiB / size,
            "cpu_relay": cpu["relay"] * GiB / size,
            "mem_sender": peak_rss(self.sender.pid), "mem_receiver": peak_rss(self.receiver.pid),
        }

    def direct(self, big, path="lan", name="S2"):
        """Sends `big` and checks that the transfer ended on the direct `path` it was meant to take."""
        s0 = self.sender.mark()
        seconds, received = self.transfer(big)
        paths = [e["path"] for e in self.sender.events[s0:]
                 if e["ev"] == "progress" and e.get("direction") == "out"]
        if not paths or paths[-1] != path:
            raise ProcessError(f"Zuvo {name}: the transfer did not end on path {path} (paths {set(paths)})")
        if not filecmp.cmp(big, self.landed(received, os.path.basename(big)), shallow=False):
            raise ProcessError(f"Zuvo {name}: the received file differs")
        return {"seconds": seconds, "rate": os.path.getsize(big) / MiB / seconds}

    def s3(self, tree, files):
        seconds, received = self.transfer(tree)
        if not same_tree(tree, self.landed(received, os.path.basename(tree))):
            raise ProcessError("Zuvo S3: the received tree differs")
        return {"seconds": seconds, "files_per_s": files / seconds}

    def s5(self, small, sends=20):
        times = []
        for _ in range(sends):
            seconds, received = self.transfer(small)
            if not filecmp.cmp(small, self.landed(received, os.path.basename(small)), shallow=False):
                raise ProcessError("Zuvo S5: the received file differs")
            times.append(seconds)
        times.sort()
        return {"median": times[len(times) // 2], "max": times[-1]}

    def s4(self, big, pause=2.0):
        size = os.path.getsize(big)
        wchar0 = written(self.sender.pid)
        state = {}

        def kill_half_way(start):
            half = self.receiver.wait_for(
                lambda e: e["ev"] == "progress" and e["direction"] == "in" and e["bytes"] >= size // 2, 300, start)
            self.relay.kill()
            state["killed"] = half["bytes"]
            time.sleep(pause)
            self.relay.start()

        seconds, received = self.transfer(big, during=kill_half_way)
        resent = written(self.sender.pid) - wchar0 - self.clean_wchar
        if not filecmp.cmp(big, self.landed(received, os.path.basename(big)), shallow=False):
            raise ProcessError("Zuvo S4: the received file differs")
        return {"seconds": seconds, "resent": max(resent, 0), "killed_at": state.get("killed", 0)}


def zuvo_s6(build, work, part, pairs=8):
    """`pairs` pairs in as many groups, all sending `part` at once through one fresh relay."""
    relay_program = os.path.join(build, "tools", "relay", "zuvo-relay")
    peer_program = os.path.join(build, "tools", "peer", "zuvo-peer")
    relay = Relay(relay_program, os.path.join(work, "relay")).start()
    peers = []
    try:
        couples = []
        for i in range(pairs):
            a = Peer(peer_program, relay.url, os.path.join(work, f"s{i}"), f"Sender{i}", extra_args=PEER_ARGS).start()
            b = Peer(peer_program, relay.url, os.path.join(work, f"r{i}"), f"Receiver{i}",
                     extra_args=PEER_ARGS).start()
            peers += [a, b]
            pair(a, b)
            couples.append((a, b, self_id(a), self_id(b)))
        for a, b, ida, idb in couples:
            a.wait_peer_online(idb)
            b.wait_peer_online(ida)
        settle()
        cpu0 = cpu_seconds(relay.pid)
        marks = [(a.mark(), b.mark()) for a, b, _, _ in couples]
        started = time.monotonic()
        for a, b, ida, idb in couples:
            a.send(cmd="send", peer=idb, paths=[part])
        last = started
        for (a, b, ida, idb), (sm, rm) in zip(couples, marks):
            received = b.wait_for(lambda e: e["ev"] == "received" and e["ok"], 1800, rm)
            last = max(last, received["_at"])
            landed = os.path.join(b.state_dir, "incoming", received["transfer"], os.path.basename(part))
            if not filecmp.cmp(part, landed, shallow=False):
                raise ProcessError("Zuvo S6: a received file differs")
        seconds = last - started
        size = os.path.getsize(part) * pairs
        return {"seconds": seconds, "rate": size / MiB / seconds, "cpu_relay": cpu_seconds(relay.pid) - cpu0,
                "cpu_relay_gib": (cpu_seconds(relay.pid) - cpu0) * GiB / size, "mem_relay": peak_rss(relay.pid)}
    finally:
        for p in peers:
            p.quit()
        relay.stop()


# ---- the bare copy ----

def bare_copy(big, work, wrapper=None, host="127.0.0.1"):
    """One copy of `big` over TCP with bench/bare_copy.py; the receiver's seconds and the rate."""
    program = [sys.executable, os.path.join(HERE, "bare_copy.py")]
    wrapper = wrapper or []
    port = free_port()
    out = os.path.join(work, "bare-copy.bin")
    settle()
    receiver = subprocess.Popen(wrapper + program + ["receive", str(port), out], stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
    try:
        if receiver.stdout.readline().strip() != "listening":
            raise ProcessError("bare copy: the receiver did not start")
        sender = subprocess.run(wrapper + program + ["send", host, str(port), big], timeout=600)
        if sender.returncode != 0:
            raise ProcessError("bare copy: the sender failed")
        seconds, total = receiver.stdout.readline().split()
        receiver.wait(60)
    finally:
        stop(receiver)
    size = os.path.getsize(big)
    if int(total) != size:
        raise ProcessError(f"bare copy: {total} of {size} bytes arrived")
    os.remove(out)
    return {"seconds": float(seconds), "rate": size / MiB / float(seconds)}


# ---- S2: a namespace with a veth pair ----

def namespace(scenario):
    ns = Namespace(f"zuvo-bench-{os.getpid()}")
    try:
        return ns.start()
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        raise ProcessError(f"{scenario} needs a network namespace (root and iproute2): {e}")


def s2(build, work, big, tiny, repeat, baseline=None):
    """Both systems over a direct connection inside one namespace, and the bare copy there; gives
    (zuvo, wormhole, bare copy, zuvo with the baseline's cipher threads or None) figures."""
    ns = namespace("S2")
    zuvo = ZuvoSide(build, os.path.join(work, "zuvo-s2"), wrapper=ns.wrapper(), direct="lan")
    worm = WormholeSide(os.path.join(work, "wormhole-s2"), netns=ns)
    try:
        zuvo.start()
        ours = median_run(lambda: zuvo.direct(big), repeat)
        zuvo.clear_incoming()
        zuvo.stop()
        zuvo = None
        before = None
        if baseline is not None:
            with peer_args(baseline):
                zuvo = ZuvoSide(build, os.path.join(work, "zuvo-s2-baseline"), wrapper=ns.wrapper(), direct="lan")
            zuvo.start()
            before = median_run(lambda: zuvo.direct(big), repeat)
            zuvo.clear_incoming()
            zuvo.stop()
            zuvo = None
        bare = median_run(lambda: bare_copy(big, work, ns.wrapper(), "10.78.0.2"), repeat)
        worm.start()
        setup = worm.setup_time(tiny, direct=True)
        theirs = median_run(lambda: worm.s2(big, setup), repeat)
        return ours, theirs, bare, before
    finally:
        if zuvo:
            zuvo.stop()
        worm.stop()
        ns.stop()


def p2p(build, work, sample, repeat):
    """Zuvo over a peer-to-peer data channel, its two peers and relay inside one namespace."""
    ns = namespace("P2P")
    zuvo = ZuvoSide(build, work, wrapper=ns.wrapper(), direct="p2p")
    try:
        zuvo.start()
        return median_run(lambda: zuvo.direct(sample, path="p2p", name="P2P"), repeat)
    finally:
        zuvo.stop()
        ns.stop()


# ---- magic-wormhole ----

class WormholeSide:
    def __init__(self, work, netns=None):
        self.work = work
        self.netns = netns
        self.wrapper = netns.wrapper() if netns else []
        self.mailbox = self.transit = None
        self.mailbox_port = free_port()
        self.transit_port = free_port()
        self.runs = 0

    def _twisted(self, plugin, *options):
        return subprocess.Popen(self.wrapper + [WORMHOLE_PYTHON, "-m", "twisted", plugin, *options], cwd=self.work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def start_transit(self):
        self.transit = self._twisted("transitrelay", f"--port=tcp:{self.transit_port}:interface=127.0.0.1")
        self._wait_port(self.transit_port)

    def _wait_port(self, port):
        if self.netns:
            self.netns.wait_port(port)
        else:
            wait_port(port)

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        self.mailbox = self._twisted("wormhole-mailbox", f"--port=tcp:{self.mailbox_port}:interface=127.0.0.1",
                                     f"--channel-db={os.path.join(self.work, 'mailbox.sqlite')}")
        self._wait_port(self.mailbox_port)
        self.start_transit()

    def stop(self):
        stop(self.transit)
        stop(self.mailbox)

    def _wormhole(self, *args):
        return subprocess.Popen(
            self.wrapper + ["wormhole", "--relay-url", f"ws://127.0.0.1:{self.mailbox_port}/v1",
             "--transit-helper", f"tcp:127.0.0.1:{self.transit_port}", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, cwd=self.work)

    def run(self, path, out, while_running=None, direct=False):
        """One `wormhole send` / `wormhole receive` pair; gives a dict of figures. Without `direct` both
        sides leave out their own listening sockets, so the bytes cross the transit relay."""
        self.runs += 1
        code = f"{self.runs}-zuvo-bench"
        if os.path.isdir(out):
            shutil.rmtree(out)
        elif os.path.exists(out):
            os.remove(out)
        settle()
        transit_cpu0 = cpu_seconds(self.transit.pid)
        started = time.monotonic()
        listen = [] if direct else ["--no-listen"]
        sender = self._wormhole("send", *listen, "--hide-progress", "--code", code, path)
        receiver = self._wormhole("receive", *listen, "--hide-progress", "--accept-file", "-o", out, code)
        extra = while_running(sender, receiver) if while_running else None
        rc_r, cpu_r, mem_r = wait_rusage(receiver)
        seconds = time.monotonic() - started
        rc_s, cpu_s, mem_s = wait_rusage(sender)
        transit_cpu = cpu_seconds(self.transit.pid) - transit_cpu0 if self.transit.poll() is None else 0.0
        return {"ok": rc_r == 0 and rc_s == 0, "seconds": seconds, "cpu_sender": cpu_s, "cpu_receiver": cpu_r,
                "cpu_relay": transit_cpu, "mem_sender": mem_s, "mem_receiver": mem_r, "extra": extra}

    def setup_time(self, tiny, direct=False):
        best = None
        for _ in range(3):
            r = self.run(tiny, os.path.join(self.work, "tiny.out"), direct=direct)
            if not r["ok"]:
                raise ProcessError("magic-wormhole could not send a 1-byte file")
            best = r if best is None or r["seconds"] < best["seconds"] else best
        return best

    def s1(self, big, setup):
        out = os.path.join(self.work, "s1.out")
        r = self.run(big, out)
        if not r["ok"] or not filecmp.cmp(big, out, shallow=False):
            raise ProcessError("magic-wormhole S1 failed")
        os.remove(out)
        size = os.path.getsize(big)
        data = r["seconds"] - setup["seconds"]
        # Its start-up is part of each program's CPU; take the 1-byte run's share off as well.
        return {
            "seconds": r["seconds"], "setup": setup["seconds"], "rate": size / MiB / data,
            "cpu_sender": (r["cpu_sender"] - setup["cpu_sender"]) * GiB / size,
            "cpu_receiver": (r["cpu_receiver"] - setup["cpu_receiver"]) * GiB / size,
            "cpu_relay": r["cpu_relay"] * GiB / size,
            "mem_sender": r["mem_sender"], "mem_receiver": r["mem_receiver"],
        }

    def s2(self, big, setup):
        out = os.path.join(self.work, "s2.out")
        r = self.run(big, out, direct=True)
        if not r["ok"] or not filecmp.cmp(big, out, shallow=False):
            raise ProcessError("magic-wormhole S2 failed")
        os.remove(out)
        return {"seconds": r["seconds"], "setup": setup["seconds"],
                "rate": os.path.getsize(big) / MiB / (r["seconds"] - setup["seconds"])}

    def s5(self, small, runs=3):
        out = os.path.join(self.work, "s5.out")
        times = []
        for _ in range(runs):
            r = self.run(small, out)
            if not r["ok"] or not filecmp.cmp(small, out, shallow=False):
                raise ProcessError("magic-wormhole S5 failed")
            times.append(r["seconds"])
        times.sort()
        return {"median": times[len(times) // 2], "max": times[-1]}

    def s3(self, tree, files, setup):
        out = os.path.join(self.work, "s3.out")
        r = self.run(tree, out)
        if not r["ok"] or not same_tree(tree, out):
            raise ProcessError("magic-wormhole S3 failed")
        shutil.rmtree(out)
        return {"seconds": r["seconds"], "files_per_s": files / (r["seconds"] - setup["seconds"])}

    def s4(self, big, pause=2.0):
        size = os.path.getsize(big)
        out = os.path.join(self.work, "s4.out")
        partial = out + ".tmp"
        started = time.monotonic()

        def kill_half_way(sender, receiver):
            while alive(receiver):
                if os.path.exists(partial) and os.path.getsize(partial) >= size // 2:
                    stop(self.transit, signal.SIGKILL)
                    reached = os.path.getsize(partial)
                    # Without its relay neither side can go on; give them time to notice, then end them.
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and (alive(sender) or alive(receiver)):
                        time.sleep(0.05)
                    for p in (sender, receiver):
                        if alive(p):
                            os.killpg(p.pid, signal.SIGKILL)
                    return reached
                time.sleep(0.005)
            return 0

        first = self.run(big, out, while_running=kill_half_way)
        reached = first["extra"] or 0
        time.sleep(pause)
        self.start_transit()
        again = self.run(big, out)
        seconds = time.monotonic() - started
        if not again["ok"] or not filecmp.cmp(big, out, shallow=False):
            raise ProcessError("magic-wormhole S4: the second try failed")
        os.remove(out)
        return {"seconds": seconds, "resent": reached, "killed_at": reached}


def median_run(run, times):
    """Runs `run` `times` times and keeps the run with the median rate."""
    runs = sorted((run() for _ in range(max(times, 1))), key=lambda r: r["rate"])
    return runs[len(runs) // 2]


# ---- the table ----

def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "MiB":
        return f"{value / MiB:.1f} MiB"
    if unit == "s":
        return f"{value:.2f} s"
    if unit == "ms":
        return f"{value * 1000:.1f} ms"
    if unit == "MiB/s":
        return f"{value:.1f} MiB/s"
    if unit == "files/s":
        return f"{value:.1f} files/s"
    return f"{value:.2f}"


class peer_args:
    """Within the block, zuvo-peers start with --cipher-threads N (None: as the run's own)."""

    def __init__(self, threads):
        self.threads = threads

    def __enter__(self):
        self.saved = list(PEER_ARGS)
        if self.threads is not None:
            PEER_ARGS[:] = ["--cipher-threads", str(self.threads)]

    def __exit__(self, *exc):
        PEER_ARGS[:] = self.saved


def share(ours, anchor):
    if ours is None or anchor is None or anchor == 0:
        return "-"
    return f"{100 * ours / anchor:.0f} %"


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs == 0:
        return "-"
    return f"{ours / theirs:.2f}x"


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) * 1024
    return f"{os.cpu_count()} CPUs ({cpu}), {mem / GiB:.1f} GiB memory, {os.uname().sysname} {os.uname().release}"


def print_table(rows, header=("scenario / measure", "Zuvo", "magic-wormhole", "Zuvo ÷ wormhole", "target",
                               "bare TCP copy", "Zuvo ÷ bare", "Zuvo, baseline threads")):
    rows = [tuple(r) + ("",) * (len(header) - len(r)) for r in rows]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "  ".join("-" * w for w in widths)
    print(line)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print(line)
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", help="folder for the sample files (default: a fresh temporary folder)")
    parser.add_argument("--only", default="S1,S2,S3,S4,S5,S6,P2P")
    parser.add_argument("--repeat", type=int, default=3, help="S1 runs per system; the median rate is shown")
    parser.add_argument("--cipher-threads", type=int, help="cipher workers of every zuvo-peer (default: theirs)")
    parser.add_argument("--baseline-threads", type=int,
                        help="also run Zuvo's S1, S2 and S6 with this many cipher workers, in the same run")
    args = parser.parse_args()
    if args.cipher_threads is not None:
        PEER_ARGS[:] = ["--cipher-threads", str(args.cipher_threads)]
    only = set(args.only.upper().split(","))
    work = args.work or tempfile.mkdtemp(prefix="zuvo-bench-")
    os.makedirs(work, exist_ok=True)
    print(f"Machine: {machine()}")
    print(f"Working folder: {work}")
    print(f"Load: {os.getloadavg()}")

    samples = os.path.join(work, "samples")
    big = write_random(os.path.join(samples, "one-gib.bin"), GiB, 1)
    tiny = write_random(os.path.join(samples, "one-byte.bin"), 1, 2)
    small = write_random(os.path.join(samples, "one-kib.bin"), 1024, 3)
    part = write_random(os.path.join(samples, "half-gib.bin"), 512 * MiB, 4) if "S6" in only else None
    tree = None
    if "S3" in only:
        tree = make_tree(os.path.join(samples, "tree"))
    files = 500

    for fresh in ("zuvo", "wormhole", "zuvo-s6", "zuvo-s2", "wormhole-s2", "zuvo-p2p", "zuvo-baseline",
                  "zuvo-s2-baseline", "zuvo-s6-baseline"):
        shutil.rmtree(os.path.join(work, fresh), ignore_errors=True)
    zuvo = ZuvoSide(args.build, os.path.join(work, "zuvo"))
    worm = WormholeSide(os.path.join(work, "wormhole"))
    results = {"zuvo": {}, "worm": {}, "bare": {}, "before": {}}
    relayed = bool(only & {"S1", "S3", "S4", "S5"})
    try:
        if relayed:
            zuvo.start()
            worm.start()
            setup = worm.setup_time(tiny)
            # S1 runs for Zuvo in any case: S4's bytes sent again are measured against it.
            print("S1 ...", flush=True)
            results["zuvo"]["S1"] = median_run(lambda: zuvo.s1(big), args.repeat)
            zuvo.clear_incoming()
            if "S1" in only:
                results["bare"]["S1"] = median_run(lambda: bare_copy(big, work), args.repeat)
                results["worm"]["S1"] = median_run(lambda: worm.s1(big, setup), args.repeat)
                if args.baseline_threads is not None:
                    with peer_args(args.baseline_threads):
                        base = ZuvoSide(args.build, os.path.join(work, "zuvo-baseline"))
                    try:
                        base.start()
                        results["before"]["S1"] = median_run(lambda: base.s1(big), args.repeat)
                        base.clear_incoming()
                    finally:
                        base.stop()
            if "S3" in only:
                print("S3 ...", flush=True)
                results["zuvo"]["S3"] = zuvo.s3(tree, files)
                zuvo.clear_incoming()
                results["worm"]["S3"] = worm.s3(tree, files, setup)
            if "S4" in only:
                print("S4 ...", flush=True)
                results["zuvo"]["S4"] = zuvo.s4(big)
                zuvo.clear_incoming()
                results["worm"]["S4"] = worm.s4(big)
            if "S5" in only:
                print("S5 ...", flush=True)
                results["zuvo"]["S5"] = zuvo.s5(small)
                zuvo.clear_incoming()
                results["worm"]["S5"] = worm.s5(small)
    finally:
        zuvo.stop()
        worm.stop()

    if "S2" in only:
        print("S2 ...", flush=True)
        (results["zuvo"]["S2"], results["worm"]["S2"], results["bare"]["S2"],
         results["before"]["S2"]) = s2(args.build, work, big, tiny, args.repeat, args.baseline_threads)

    if "S6" in only:
        print("S6 ...", flush=True)
        # The aggregate swings from run to run with how the relay's one thread is scheduled among sixteen
        # busy peers: each setting's figure is the median of its runs, and the two take turns.
        s6_runs = {"zuvo": [], "before": []}
        for _ in range(max(args.repeat, 1)):
            for key, threads in (("zuvo", None), ("before", args.baseline_threads)):
                if key == "before" and threads is None:
                    continue
                folder = os.path.join(work, "zuvo-s6" if key == "zuvo" else "zuvo-s6-baseline")
                shutil.rmtree(folder, ignore_errors=True)  # 4 GiB received per run
                with peer_args(threads):
                    s6_runs[key].append(zuvo_s6(args.build, folder, part))
                shutil.rmtree(folder, ignore_errors=True)
        for key, runs in s6_runs.items():
            if runs:
                results[key]["S6"] = sorted(runs, key=lambda r: r["rate"])[len(runs) // 2]

    if "P2P" in only:
        print("P2P ...", flush=True)
        results["zuvo"]["P2P"] = p2p(args.build, os.path.join(work, "zuvo-p2p"), big, args.repeat)

    z, w, bare, before = results["zuvo"], results["worm"], results["bare"], results["before"]

    def base_rate(name):
        # S2 stores None when no baseline ran.
        return fmt(before[name]["rate"], "MiB/s") if before.get(name) else ""

    rows = []
    if "S1" in only:
        a, b = z["S1"], w["S1"]
        rows += [
            ("S1 1 GiB: wall time", fmt(a["seconds"], "s"), fmt(b["seconds"], "s"), ratio(a["seconds"], b["seconds"]), ""),
            ("S1 fixed start-up (1-byte file)", "0 (paired before)", fmt(b["setup"], "s"), "", ""),
            ("S1 rate", fmt(a["rate"], "MiB/s"), fmt(b["rate"], "MiB/s"), ratio(a["rate"], b["rate"]),
             "≥ 4.5x " + ("met" if a["rate"] >= 4.5 * b["rate"] else "MISSED"), fmt(bare["S1"]["rate"], "MiB/s"),
             share(a["rate"], bare["S1"]["rate"]), base_rate("S1")),
            ("S1 share of the bare copy", share(a["rate"], bare["S1"]["rate"]), "", "",
             "≥ 75 % " + ("met" if a["rate"] >= 0.75 * bare["S1"]["rate"] else "MISSED")),
            ("S1 CPU s/GiB sender", fmt(a["cpu_sender"], ""), fmt(b["cpu_sender"], ""),
             ratio(a["cpu_sender"], b["cpu_sender"]), ""),
            ("S1 CPU s/GiB receiver", fmt(a["cpu_receiver"], ""), fmt(b["cpu_receiver"], ""),
             ratio(a["cpu_receiver"], b["cpu_receiver"]), ""),
            ("S1 CPU s/GiB relay", fmt(a["cpu_relay"], ""), fmt(b["cpu_relay"], ""),
             ratio(a["cpu_relay"], b["cpu_relay"]), ""),
            ("S1 peak memory sender", fmt(a["mem_sender"], "MiB"), fmt(b["mem_sender"], "MiB"),
             ratio(a["mem_sender"], b["mem_sender"]), "< 100 MiB " + ("met" if a["mem_sender"] < 100 * MiB else "MISSED")),
            ("S1 peak memory receiver", fmt(a["mem_receiver"], "MiB"), fmt(b["mem_receiver"], "MiB"),
             ratio(a["mem_receiver"], b["mem_receiver"]),
             "< 100 MiB " + ("met" if a["mem_receiver"] < 100 * MiB else "MISSED")),
        ]
    if "S2" in only:
        a, b = z["S2"], w["S2"]
        rows += [
            ("S2 1 GiB direct: wall time", fmt(a["seconds"], "s"), fmt(b["seconds"], "s"),
             ratio(a["seconds"], b["seconds"]), ""),
            ("S2 fixed start-up (1-byte file)", "0 (paired before)", fmt(b["setup"], "s"), "", ""),
            ("S2 rate", fmt(a["rate"], "MiB/s"), fmt(b["rate"], "MiB/s"), ratio(a["rate"], b["rate"]),
             "≥ 4.5x " + ("met" if a["rate"] >= 4.5 * b["rate"] else "MISSED"), fmt(bare["S2"]["rate"], "MiB/s"),
             share(a["rate"], bare["S2"]["rate"]), base_rate("S2")),
            ("S2 share of the bare copy", share(a["rate"], bare["S2"]["rate"]), "", "",
             "≥ 85 % " + ("met" if a["rate"] >= 0.85 * bare["S2"]["rate"] else "MISSED")),
        ]
    if "P2P" in only:
        a, b = z["P2P"], w.get("S2")
        rows += [
            ("P2P 1 GiB data channel: wall time", fmt(a["seconds"], "s"), "-", "", ""),
            ("P2P rate", fmt(a["rate"], "MiB/s"), (fmt(b["rate"], "MiB/s") + " (S2 direct)") if b else "-",
             ratio(a["rate"], b["rate"]) if b else "", "no target"),
        ]
    if "S3" in only:
        a, b = z["S3"], w["S3"]
        rows += [
            ("S3 500 files: total time", fmt(a["seconds"], "s"), fmt(b["seconds"], "s"), ratio(a["seconds"], b["seconds"]), ""),
            ("S3 files per second", fmt(a["files_per_s"], "files/s"), fmt(b["files_per_s"], "files/s"),
             ratio(a["files_per_s"], b["files_per_s"]),
             "≥ 3x " + ("met" if a["files_per_s"] >= 3 * b["files_per_s"] else "MISSED")),
        ]
    if "S4" in only:
        a, b = z["S4"], w["S4"]
        rows += [
            ("S4 relay killed at", fmt(a["killed_at"], "MiB"), fmt(b["killed_at"], "MiB"), "", ""),
            ("S4 bytes sent again", fmt(a["resent"], "MiB"), fmt(b["resent"], "MiB"), ratio(a["resent"], b["resent"]),
             "≤ 5 MiB " + ("met" if a["resent"] <= 5 * MiB else "MISSED")),
            ("S4 total time", fmt(a["seconds"], "s"), fmt(b["seconds"], "s"), ratio(a["seconds"], b["seconds"]), ""),
        ]
    if "S5" in only:
        a, b = z["S5"], w["S5"]
        rows += [
            ("S5 1 KiB, send to received: median", fmt(a["median"], "ms"), fmt(b["median"], "ms") + " (whole run)",
             ratio(a["median"], b["median"]), "< 5 ms " + ("met" if a["median"] < 0.005 else "MISSED")),
            ("S5 1 KiB, send to received: longest", fmt(a["max"], "ms"), fmt(b["max"], "ms") + " (whole run)",
             ratio(a["max"], b["max"]), ""),
        ]
    if "S6" in only:
        a = z["S6"]
        rows += [
            ("S6 8 pairs x 512 MiB: aggregate rate", fmt(a["rate"], "MiB/s"), "-", "",
             ("no lower than the baseline " + ("met" if a["rate"] >= before["S6"]["rate"] else "MISSED"))
             if "S6" in before else "", "", "", base_rate("S6")),
            ("S6 relay CPU (s, s/GiB)", f"{a['cpu_relay']:.2f} s, {a['cpu_relay_gib']:.2f} s/GiB", "-", "", ""),
            ("S6 relay peak memory", fmt(a["mem_relay"], "MiB"), "-", "",
             "< 128 MiB " + ("met" if a["mem_relay"] < 128 * MiB else "MISSED")),
        ]
    if "S1" in only:
        a = z["S1"]
        ok = a["cpu_relay"] < min(a["cpu_sender"], a["cpu_receiver"])
        rows.append(("S1 relay CPU below each end's", "yes" if ok else "no", "", "", "met" if ok else "MISSED"))
    print()
    print(f"Load at the end: {os.getloadavg()}")
    print_table(rows)
    print("magic-wormhole's rates and CPU leave out its fixed start-up (the 1-byte run); its S3 and S4 times"
          " include it.")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
