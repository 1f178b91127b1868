"""Starting and driving zuvo-relay and zuvo-peer processes from Python.

Used by the run command (tools/peer/run_demo.py), the benchmarks (bench/transfer_bench.py) and the kill
loop (tools/peer/test/kill_loop.py). Every
process is started in its own process group and stopped by `stop()` / `kill()`; events of a peer are
read by a background thread and kept in order, so a caller waits for an event without ever sleeping
a fixed time.
"""

import json
import os
import signal
import subprocess
import threading
import time


class ProcessError(RuntimeError):
    pass


def scaled(seconds):
    """A wait's limit in seconds, written for an idle machine, stretched by ZUVO_TEST_TIME_SCALE (a number
    >= 1 for a loaded machine, as the C++ tests read it). A limit only bounds how long a failure takes to
    show, so stretching it costs a run that works nothing."""
    try:
        scale = float(os.environ.get("ZUVO_TEST_TIME_SCALE", "1"))
    except ValueError:
        scale = 1.0
    return seconds * max(scale, 1.0)


class Relay:
    """One zuvo-relay on loopback. `port` 0 picks a free port; a restart reuses the port it got."""

    def __init__(self, program, data_dir, port=0, host="127.0.0.1", wrapper=None):
        self.program = program
        self.wrapper = wrapper or []
        self.data_dir = data_dir
        self.host = host
        self.port = port
        self.proc = None
        self.url = None

    def start(self, timeout=30):
        self.proc = subprocess.Popen(
            self.wrapper + [self.program, "--listen", f"{self.host}:{self.port}", "--data", self.data_dir],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        line = _read_line_within(self.proc, timeout)
        if not line.startswith("listening "):
            self.kill()
            raise ProcessError(f"zuvo-relay did not start: {line!r}")
        self.url = line.split(" ", 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1].split("/")[0])
        return self

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def kill(self):
        _kill(self.proc)

    def stop(self):
        _stop(self.proc, signal.SIGTERM)


class Peer:
    """One zuvo-peer process: commands go in as JSON lines, events come out as dicts."""

    def __init__(self, program, relay_url, state_dir, name, kind="mac", env=None, wrapper=None, extra_args=None):
        self.program = program
        self.relay_url = relay_url
        self.state_dir = state_dir
        self.name = name
        self.kind = kind
        self.env = env
        self.wrapper = wrapper or []
        self.extra_args = extra_args or []
        self.proc = None
        self.events = []
        self._cond = threading.Condition()
        self._reader = None
        self.on_event = None

    def start(self):
        os.makedirs(self.state_dir, exist_ok=True)
        command = self.wrapper + [self.program, "--relay", self.relay_url, "--state", self.state_dir,
                                  "--name", self.name, "--kind", self.kind] + self.extra_args
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1,
                                     start_new_session=True, env=self.env)
        with self._cond:
            self.events = []
        self._reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self._reader.start()
        self.wait_for(lambda e: e["ev"] == "status", 30)
        return self

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def _read(self, proc):
        for line in proc.stdout:
            line = line.strip()
            if not line:
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            event["_at"] = time.monotonic()
            if self.on_event:
                self.on_event(self, event)
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def send(self, **command):
        command = {"cmd": command.pop("cmd"), **command}
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def wait_for(self, predicate, timeout, start=0):
        """The first event from index `start` on that matches; raises ProcessError after `timeout` s."""
        timeout = scaled(timeout)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self.events):
                    if predicate(self.events[index]):
                        return self.events[index]
                    index += 1
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise ProcessError(f"{self.name} ended with status {self.proc.returncode}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ProcessError(f"{self.name}: no matching event within {timeout} s")
                self._cond.wait(min(left, 1.0))

    def mark(self):
        with self._cond:
            return len(self.events)

    def peers(self, timeout=30):
        start = self.mark()
        self.send(cmd="peers")
        return self.wait_for(lambda e: e["ev"] == "peers", timeout, start)

    def wait_peer_online(self, peer_id, timeout=60):
        def online(e):
            return e["ev"] == "peers" and any(p["id"] == peer_id and p["online"] for p in e["peers"])
        start = self.mark()
        self.send(cmd="peers")
        return self.wait_for(online, timeout, start)

    def quit(self, timeout=30):
        if not self.proc or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        try:
            self.send(cmd="quit")
            return self.proc.wait(scaled(timeout))
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.kill()
            return None

    def kill(self):
        _kill(self.proc)


class Namespace:
    """A network namespace with loopback up and a veth pair inside it: va 10.78.0.1/24, vb 10.78.0.2/24.
    Programs started through `wrapper()` run in it."""

    def __init__(self, name):
        self.name = name
        self.made = False

    def _ip(self, *args):
        subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def start(self):
        subprocess.run(["ip", "netns", "delete", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._ip("netns", "add", self.name)
        self.made = True
        self._ip("-n", self.name, "link", "set", "lo", "up")
        self._ip("-n", self.name, "link", "add", "va", "type", "veth", "peer", "name", "vb")
        self._ip("-n", self.name, "addr", "add", "10.78.0.1/24", "dev", "va")
        self._ip("-n", self.name, "addr", "add", "10.78.0.2/24", "dev", "vb")
        self._ip("-n", self.name, "link", "set", "va", "up")
        self._ip("-n", self.name, "link", "set", "vb", "up")
        return self

    def wrapper(self):
        return ["ip", "netns", "exec", self.name]

    def wait_port(self, port, timeout=30):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            out = subprocess.run(self.wrapper() + ["ss", "-ltnH", f"sport = :{port}"], capture_output=True,
                                 text=True).stdout
            if out.strip():
                return
            time.sleep(0.05)
        raise ProcessError(f"nothing listens on port {port} in namespace {self.name}")

    def stop(self):
        if self.made:
            subprocess.run(["ip", "netns", "delete", self.name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.made = False


def pair(shower, scanner, timeout=60):
    """Pairs two started peers; gives (join event of the shower, join event of the scanner)."""
    a0, b0 = shower.mark(), scanner.mark()
    shower.send(cmd="show-code")
    code = shower.wait_for(lambda e: e["ev"] in ("code", "error"), timeout, a0)
    if code["ev"] == "error":
        raise ProcessError(f"show-code: {code['message']}")
    scanner.send(cmd="join", code=code["code"])
    joined_b = scanner.wait_for(lambda e: e["ev"] in ("join", "error"), timeout, b0)
    joined_a = shower.wait_for(lambda e: e["ev"] == "join", timeout, a0)
    for side, event in (("shower", joined_a), ("scanner", joined_b)):
        if event["ev"] != "join" or event["outcome"] not in ("joined", "granted"):
            raise ProcessError(f"pairing failed on the {side}: {event}")
    return joined_a, joined_b


def self_id(peer, timeout=30):
    return peer.peers(timeout)["self"]["id"]


def _read_line_within(proc, timeout):
    result = []
    reader = threading.Thread(target=lambda: result.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(scaled(timeout))
    return result[0] if result else ""


def _kill(proc):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def _stop(proc, sig, timeout=10):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
            proc.wait(scaled(timeout))
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            _kill(proc)
