#!/usr/bin/env python3
"""How long quitting the desktop application takes, from "Quit zuvo" to the end of the process.

    quit_bench.py --build BUILD_DIR [--runs N] [--work DIR]

Runs on the display in DISPLAY (bench/quit_bench.sh gives it a virtual one, Xvfb, with trayer as its
tray). A relay (zuvo-relay) runs on 127.0.0.1 with a headless phone "Pocket" (zuvo-peer); the
application's state folder is paired with Pocket once. Each run starts `zuvo` with "--login", waits
until Pocket sees it online, then opens the status menu (a right click on the icon, xdotool) and
presses Ctrl+Q in it, and measures until the process has ended. Rows:
  relay answering   the relay runs normally
  relay stalled     the relay is stopped (SIGSTOP) just before the quit: it neither reads nor answers,
                    and the connection stays open; it is continued (SIGCONT) after the run
Each row gives the median and the maximum of N runs, and the bound the program keeps (3 s).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "peer"))
from run_app import start_tray, stop, wait_until  # noqa: E402
from transfer_bench import print_table  # noqa: E402
from zuvo_processes import Peer, ProcessError, Relay, pair, self_id  # noqa: E402

BOUND_S = 3.0


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True).stdout


def screen_width():
    return int(xdotool("getdisplaygeometry").split()[0])


def peer_online(pocket, peer_id, online):
    def seen():
        return any(p["id"] == peer_id and p["online"] == online for p in pocket.peers()["peers"])
    wait_until(seen, 60, f"the desktop {'online' if online else 'offline'}")


def one_quit(build, relay, pocket, desk_id, state, work, stall, shown, stalled_for):
    env = dict(os.environ, ZUVO_RELAY=relay.url, ZUVO_STATE_DIR=state,
               ZUVO_DOWNLOAD_DIR=os.path.join(work, "received"), QT_QUICK_BACKEND="software",
               QT_QPA_PLATFORM="xcb")
    log = open(os.path.join(work, "zuvo.log"), "a")
    app = subprocess.Popen([os.path.join(build, "host", "zuvo")] + ([] if shown else ["--login"]), env=env, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        if desk_id:
            peer_online(pocket, desk_id, True)
        else:
            # Not paired: the window shows the pairing page with its code, a room open on the relay.
            time.sleep(3)
        # The icon is trayer's first at the top right; its menu opens on a right click.
        icon = (screen_width() - 12, 12)
        xdotool("mousemove", str(icon[0]), str(icon[1]))
        menus_before = set(xdotool("search", "--onlyvisible", "--pid", str(app.pid), "").split())
        xdotool("click", "3")
        wait_until(lambda: set(xdotool("search", "--onlyvisible", "--pid", str(app.pid), "").split())
                   - menus_before, 20, "the status menu")
        if stall:
            os.kill(relay.pid, signal.SIGSTOP)
            time.sleep(stalled_for)
        start = time.monotonic()
        xdotool("key", "ctrl+q")
        try:
            app.wait(30)
        except subprocess.TimeoutExpired:
            raise ProcessError("zuvo did not end within 30 s")
        took = time.monotonic() - start
        if app.returncode != 0:
            raise ProcessError(f"zuvo ended with status {app.returncode}")
        return took
    finally:
        if stall:
            os.kill(relay.pid, signal.SIGCONT)
        stop(app)
        log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--shown", action="store_true", help="start without --login: the window shows")
    parser.add_argument("--stalled-for", type=float, default=0,
                        help="seconds the relay is stopped before the quit (the menu stays open)")
    parser.add_argument("--unpaired", action="store_true", help="a fresh state folder each run")
    parser.add_argument("--work", help="a folder for the state (a temporary one when not given)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for tool in ("xdotool", "trayer"):
        if not shutil.which(tool):
            sys.exit(f"quit_bench: {tool} is needed")
    work = args.work or tempfile.mkdtemp(prefix="zuvo-quit-bench-")
    tray = start_tray(dict(os.environ))
    relay = Relay(os.path.join(build, "tools", "relay", "zuvo-relay"), os.path.join(work, "relay")).start()
    peer_program = os.path.join(build, "tools", "peer", "zuvo-peer")
    pocket = Peer(peer_program, relay.url, os.path.join(work, "pocket"), "Pocket", "phone").start()
    try:
        state = os.path.join(work, "desk")
        desk = Peer(peer_program, relay.url, state, "Desk", "mac").start()
        try:
            pair(desk, pocket)
            desk_id = self_id(desk)
        finally:
            desk.quit()
        rows = []
        for label, stall in (("relay answering", False), ("relay stalled", True)):
            times = []
            for _ in range(args.runs):
                if args.unpaired:
                    state = tempfile.mkdtemp(dir=work)
                times.append(one_quit(build, relay, pocket, None if args.unpaired else desk_id, state, work,
                                      stall, args.shown,
                                      args.stalled_for))
                if stall and not args.unpaired:
                    # The relay learns of the lost socket once it runs again; the next run waits for that.
                    peer_online(pocket, desk_id, False)
            rows.append((label, f"{statistics.median(times) * 1000:.0f} ms", f"{max(times) * 1000:.0f} ms",
                         f"{BOUND_S * 1000:.0f} ms", " ".join(f"{t:.2f}" for t in times)))
        print_table(rows, header=("quit", "median", "maximum", "bound", "runs (s)"))
    finally:
        pocket.quit()
        relay.stop()
        stop(tray)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
