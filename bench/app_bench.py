#!/usr/bin/env python3
"""What the desktop application costs: start-up, idle memory and CPU, a long history, a many-file receive.

    app_bench.py --build BUILD_DIR [--idle SECONDS] [--starts N] [--work DIR]

Runs on the display in DISPLAY (bench/app_bench.sh gives it a virtual one, Xvfb) with Qt Quick's
software renderer. A relay (zuvo-relay) runs on 127.0.0.1 with a headless phone "Pocket" (zuvo-peer);
each state folder of the application is paired with Pocket by a Mac-kind zuvo-peer run once on it, as
scripts/run does. Rows:
  start-up       N cold starts of `zuvo` (a new process each, the files already in the page cache): from
                 the process start to the first frame of its window, and to "online" (Pocket sees it
                 online); median and maximum. Also the CPU seconds the process used up to its first
                 frame: the window appears 400 ms after a launch on purpose, and on a busy machine the
                 rest of the wait is mostly waiting for a CPU.
  idle           after --idle seconds: resident memory with the window hidden (started with "--login")
                 and with it shown; CPU seconds and wake-ups (context switches of all its threads) over
                 those seconds with the window hidden. zuvo-phone and zuvo-tv (unpaired) alongside, and a
                 comparable Qt tray program from Debian, CopyQ (a clipboard manager with a tray icon,
                 all its processes counted), over the same seconds when it is installed.
  history 1000   1,000 received items written into the history file before start: first frame, and
                 resident memory 5 s later, beside the empty history's start. Then the window opened
                 from hidden (the program started with "--login", then its status icon clicked with
                 xdotool): from the click to the first frame. Then a scroll through the home page (30 wheel steps
                 over the window, xdotool): frames drawn and the time each took to render.
  receive 500    Pocket sends a folder of 500 small files while the window is shown: time until Pocket
                 reports it sent, until all files are in the download folder, until the first frame
                 drawn after that (the popup and the list), and the peak resident memory.

How things are known: frames from Qt's own log category qt.scenegraph.time.renderloop (one line per
frame drawn), stamped with the monotonic clock through QT_MESSAGE_PATTERN; "online" from Pocket's peer
list; CPU from /proc/PID/stat; wake-ups from /proc/PID/task/*/status; memory from VmRSS and VmHWM.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "peer"))
from run_app import start_tray, stop  # noqa: E402
from transfer_bench import MiB, cpu_seconds, peak_rss, print_table  # noqa: E402
from zuvo_processes import Peer, ProcessError, Relay, pair, self_id  # noqa: E402

FRAME_LINE = re.compile(r"^\s*(\d+\.\d+) .*[Ff]rame rendered")
RENDER_TIME = re.compile(r"[Ff]rame rendered with .* in (\d+)\s*ms")


# ---- process figures ----

def status_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss(pid):
    return status_value(pid, "VmRSS") * 1024


def context_switches(pid):
    """Voluntary and involuntary context switches of each thread the process has now, by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            counts[tid] = (status_value(f"{pid}/task/{tid}", "voluntary_ctxt_switches")
                           + status_value(f"{pid}/task/{tid}", "nonvoluntary_ctxt_switches"))
        except FileNotFoundError:
            pass
    return counts


def wake_ups(before, after):
    """Context switches between two readings of `context_switches`: those of the threads alive at the
    second one (a thread that ended in between takes its count with it)."""
    return sum(count - before.get(tid, 0) for tid, count in after.items())


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# ---- the application ----

class App:
    """One run of a window program (zuvo, zuvo-phone, zuvo-tv) with its frames logged to a file."""

    def __init__(self, program, work, state_dir, relay_url, args=(), download_dir=None):
        self.log_path = os.path.join(work, f"{os.path.basename(program)}-{time.monotonic_ns()}.log")
        env = dict(os.environ, ZUVO_RELAY=relay_url, ZUVO_STATE_DIR=state_dir,
                   ZUVO_DOWNLOAD_DIR=download_dir or os.path.join(work, "received"),
                   QT_QUICK_BACKEND="software", QT_QPA_PLATFORM="xcb",
                   QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true",
                   QT_MESSAGE_PATTERN="%{time boot} %{category} %{message}")
        self.log = open(self.log_path, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program, *args], env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def frames(self):
        """Monotonic times of the frames drawn so far."""
        with open(self.log_path) as f:
            return [float(m.group(1)) for m in map(FRAME_LINE.match, f) if m]

    def render_times(self, since):
        """Milliseconds each frame drawn after the monotonic time `since` took to render."""
        times = []
        with open(self.log_path) as f:
            for line in f:
                stamp, took = FRAME_LINE.match(line), RENDER_TIME.search(line)
                if stamp and took and float(stamp.group(1)) >= since:
                    times.append(int(took.group(1)))
        return times

    def first_frame_after(self, moment, timeout=60):
        return wait_until(lambda: next((t for t in self.frames() if t >= moment), None), timeout,
                          "a frame of the window")

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
        self.log.close()


class Comparable:
    """A tray program from Debian run beside ours on the same display: CopyQ, in a home of its own."""

    def __init__(self, work):
        self.proc = None
        program = shutil.which("copyq")
        if not program:
            return
        home = os.path.join(work, "copyq-home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), QT_QPA_PLATFORM="xcb")
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def pids(self):
        """Its processes: the one started and every one in its session (CopyQ starts helpers)."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if int(fields[3]) == self.proc.pid:  # session id
                        found.append(int(entry))
                except (FileNotFoundError, ProcessLookupError, IndexError):
                    pass
        return found

    def cpu(self):
        return sum(cpu_seconds(pid) for pid in self.pids())

    def rss(self):
        return sum(rss(pid) for pid in self.pids())

    def switches(self):
        return {f"{pid}/{tid}": n for pid in self.pids() for tid, n in context_switches(pid).items()}

    def threads(self):
        return sum(threads(pid) for pid in self.pids())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass


def window_of(pid, timeout=30):
    """The X window id of the process's visible window, found with xdotool."""
    def search():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                             text=True).stdout.split()
        return out[0] if out else None

    return wait_until(search, timeout, "the window")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value is not None and value is not False:
            return value
        time.sleep(0.02)
    raise ProcessError(f"{what} did not happen within {timeout} s")


def peer_online(pocket, peer_id, online, timeout=120):
    """The time of Pocket's first peer list, asked from now on, in which `peer_id` is (or is not) online."""
    start = pocket.mark()
    pocket.send(cmd="peers")

    def matches(e):
        return e["ev"] == "peers" and any(p["id"] == peer_id and p["online"] == online for p in e["peers"])

    return pocket.wait_for(matches, timeout, start)["_at"]


def paired_state(build, relay, pocket, folder, name):
    """A fresh state folder of the application, paired with Pocket; gives its device id."""
    desk = Peer(os.path.join(build, "tools", "peer", "zuvo-peer"), relay.url, folder, name, "mac").start()
    try:
        pair(desk, pocket)
        return self_id(desk)
    finally:
        desk.quit()


def history_items(count, target_dir):
    now_ms = int(time.time() * 1000)
    items = []
    for i in range(count):
        name = f"photo-{i:04d}.jpg"
        items.append({"id": f"{i:032x}/0", "name": name, "size": 1000 + i, "mime": "image/jpeg",
                      "from": "Pocket", "time": now_ms - i * 60000, "location": "received",
                      "target": os.path.join(target_dir, name)})
    return {"items": items}


def mib(n):
    return f"{n / MiB:.1f} MiB"


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--idle", type=float, default=60, help="seconds of idling (60)")
    parser.add_argument("--starts", type=int, default=5, help="cold starts (5)")
    parser.add_argument("--work", help="working folder (default: a fresh temporary one, removed after)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    zuvo = os.path.join(build, "host", "zuvo")
    phone = os.path.join(build, "zuvo", "zuvo-phone")
    tv = os.path.join(build, "zuvo", "zuvo-tv")
    work = args.work or tempfile.mkdtemp(prefix="zuvo-app-bench-")
    os.makedirs(work, exist_ok=True)
    rows = []
    relay = Relay(os.path.join(build, "tools", "relay", "zuvo-relay"), os.path.join(work, "relay"))
    pocket = None
    running = []
    # The status icon needs a tray host; a virtual display has none of its own.
    tray = start_tray(dict(os.environ)) if shutil.which("trayer") else None

    def start(program, state, *extra, **kw):
        app = App(program, work, state, relay.url, extra, **kw)
        running.append(app)
        return app

    def finish(app):
        app.stop()
        running.remove(app)

    try:
        relay.start()
        pocket = Peer(os.path.join(build, "tools", "peer", "zuvo-peer"), relay.url, os.path.join(work, "pocket"),
                      "Pocket", "phone").start()
        state_a, state_b = os.path.join(work, "state-a"), os.path.join(work, "state-b")
        id_a = paired_state(build, relay, pocket, state_a, "Desk")
        id_b = paired_state(build, relay, pocket, state_b, "Desk 2")

        # Start-up: cold starts, each waiting for the last one to be seen offline.
        firsts, onlines, cpus = [], [], []
        for _ in range(args.starts):
            app = start(zuvo, state_a)
            first = app.first_frame_after(app.started) - app.started
            # What the start-up itself computed (read within a few ms of the frame), against the wall
            # time above, which also holds the window's deliberate delay and any wait for a CPU.
            cpus.append(cpu_seconds(app.pid))
            online = peer_online(pocket, id_a, True) - app.started
            firsts.append(first)
            onlines.append(online)
            finish(app)
            peer_online(pocket, id_a, False)
        rows.append(("start-up: first frame (median / max)", f"{ms(statistics.median(firsts))} / {ms(max(firsts))}",
                     "< 1 s"))
        rows.append(("start-up: CPU seconds to first frame (median)", f"{statistics.median(cpus):.2f} s", ""))
        rows.append(("start-up: online (median / max)", f"{ms(statistics.median(onlines))} / {ms(max(onlines))}", ""))

        # Idle: the application hidden and shown, the phone and TV shells, all over the same seconds.
        hidden = start(zuvo, state_a, "--login")
        shown = start(zuvo, state_b)
        shells = {name: start(program, os.path.join(work, f"state-{name}"))
                  for name, program in (("zuvo-phone", phone), ("zuvo-tv", tv)) if os.path.exists(program)}
        comparable = Comparable(work)
        peer_online(pocket, id_a, True)
        peer_online(pocket, id_b, True)
        for name, app in shells.items():
            rows.append((f"{name}: first frame", ms(app.first_frame_after(app.started) - app.started), "< 1 s"))
        time.sleep(5)  # past the start-up's own work
        watched = [("zuvo hidden", hidden), *shells.items()]
        before = {name: (cpu_seconds(a.pid), context_switches(a.pid), len(a.frames())) for name, a in watched}
        other = (comparable.cpu(), comparable.switches()) if comparable.proc else None
        time.sleep(args.idle)
        for name, app in watched:
            cpu0, switches0, frames0 = before[name]
            cpu = cpu_seconds(app.pid) - cpu0
            rows.append((f"{name}: idle resident memory", mib(rss(app.pid)),
                         "< 120 MiB" if name == "zuvo hidden" else ""))
            rows.append((f"{name}: idle CPU over {args.idle:.0f} s",
                         f"{cpu:.2f} s ({cpu / args.idle * 100:.2f} %)", "< 0.5 %"))
            rows.append((f"{name}: idle wake-ups over {args.idle:.0f} s",
                         f"{wake_ups(switches0, context_switches(app.pid))} ({threads(app.pid)} threads), "
                         f"{len(app.frames()) - frames0} frames", ""))
        rows.append(("zuvo shown: idle resident memory", mib(rss(shown.pid)), ""))
        if other and comparable.proc.poll() is None:
            cpu = comparable.cpu() - other[0]
            rows.append(("CopyQ (comparable tray program): idle resident memory", mib(comparable.rss()), ""))
            rows.append((f"CopyQ: idle CPU over {args.idle:.0f} s", f"{cpu:.2f} s ({cpu / args.idle * 100:.2f} %)", ""))
            rows.append((f"CopyQ: idle wake-ups over {args.idle:.0f} s",
                         f"{wake_ups(other[1], comparable.switches())} ({comparable.threads()} threads)", ""))
        else:
            rows.append(("CopyQ (comparable tray program)", "not installed or did not stay up", ""))
        comparable.stop()
        for app in [hidden, shown, *shells.values()]:
            finish(app)
        peer_online(pocket, id_a, False)

        # A history of 1,000 received items.
        with open(os.path.join(state_a, "history.json"), "w") as f:
            json.dump(history_items(1000, os.path.join(work, "received")), f)
        app = start(zuvo, state_a)
        first = app.first_frame_after(app.started) - app.started
        peer_online(pocket, id_a, True)
        time.sleep(5)
        rows.append(("history 1000: first frame", f"{ms(first)} (empty history: {ms(statistics.median(firsts))})",
                     "< 0.5 s"))
        rows.append(("history 1000: resident memory", mib(rss(app.pid)), ""))

        # The home page scrolled with the wheel over the window.
        window = window_of(app.pid)
        subprocess.run(["xdotool", "mousemove", "--window", window, "190", "420"], check=True)
        time.sleep(0.5)
        scrolled = time.monotonic()
        subprocess.run(["xdotool", "click", "--repeat", "30", "--delay", "30", "5"], check=True)
        time.sleep(1.5)
        took = app.render_times(scrolled)
        rows.append(("history 1000: scroll, 30 wheel steps",
                     f"{len(took)} frames, render median {statistics.median(took) if took else 0} ms, "
                     f"max {max(took) if took else 0} ms", ""))
        finish(app)
        peer_online(pocket, id_a, False)

        # The same history, the window opened from hidden.
        app = start(zuvo, state_a, "--login")
        peer_online(pocket, id_a, True)
        time.sleep(5)
        # Hidden, the program's only mapped window is its status icon in the tray: a click on it
        # opens the window.
        icon = window_of(app.pid)
        subprocess.run(["xdotool", "mousemove", "--sync", "--window", icon, "8", "8"], check=True)
        asked = time.monotonic()
        subprocess.run(["xdotool", "click", "1"], check=True)
        shown_at = app.first_frame_after(asked)
        rows.append(("history 1000: window opened from hidden (tray click)", ms(shown_at - asked), "< 0.5 s"))

        # 500 small files in one transfer while the window is shown.
        outbox = os.path.join(work, "outbox", "many")
        os.makedirs(outbox)
        for i in range(500):
            with open(os.path.join(outbox, f"note-{i:03d}.txt"), "w") as f:
                f.write(f"note {i}\n" * (1 + i % 40))
        download = os.path.join(work, "received")
        mark = pocket.mark()
        sent_at = time.monotonic()
        pocket.send(cmd="send", peer=id_a, paths=[outbox])
        sent = pocket.wait_for(lambda e: e["ev"] in ("sent", "error"), 600, mark)
        if sent["ev"] == "error" or not sent.get("ok"):
            raise ProcessError(f"the 500-file send failed: {sent}")

        def arrived():
            for entry in os.listdir(download) if os.path.isdir(download) else []:
                folder = os.path.join(download, entry)
                if entry.startswith("many") and os.path.isdir(folder) and len(os.listdir(folder)) == 500:
                    return time.monotonic()
            return None

        landed = wait_until(arrived, 120, "the 500 files' arrival")
        drawn = app.first_frame_after(landed)
        time.sleep(2)
        rows.append(("receive 500: sent / on disk / next frame",
                     f"{ms(sent['_at'] - sent_at)} / {ms(landed - sent_at)} / {ms(drawn - sent_at)}", ""))
        rows.append(("receive 500: peak resident memory", mib(peak_rss(app.pid)), ""))
        finish(app)
    except ProcessError as e:
        print(f"Failed: {e}", file=sys.stderr)
        for app in running:
            print(f"  log of {app.proc.args[0]}: {app.log_path}", file=sys.stderr)
        return 1
    finally:
        for app in list(running):
            app.stop()
        if pocket:
            pocket.quit()
        relay.stop()
        stop(tray)

    load = os.getloadavg()
    print(f"Machine: {os.cpu_count()} cores, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}; "
          f"Qt Quick software renderer on {os.environ.get('DISPLAY', '?')}")
    print_table(rows, ("measure", "zuvo", "target"))
    print("Anchors not measured here: a Qt daemon with its indicator 40-60 MiB resident, "
          "a Flutter tray application 150 MiB or more.")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
