#!/usr/bin/env python3
"""Runs the desktop application once beside a relay and a headless phone, in fresh folders.

It starts zuvo-relay on 127.0.0.1 and a headless zuvo-peer "Pocket" (a phone), pairs Pocket with a fresh
state folder of the application (a Mac-kind zuvo-peer run once on that folder plays the application's
part: its pairing page only shows a code to scan), starts the application `zuvo` on that state folder,
has Pocket send a sample folder to it, checks that the files arrived byte for byte and prints where
everything is. It stops every process it started once the application quits ("Quit zuvo" in its status
menu, or Ctrl+C here). With --shot FILE it saves a picture of the window after the receive and quits the
application by itself (the run command does this under a virtual display).

    run_app.py --build BUILD_DIR [--shot FILE] [--tray]
"""

import argparse
import filecmp
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_demo import files_below, make_sample, size_text  # noqa: E402
from zuvo_processes import Peer, ProcessError, Relay, pair, self_id  # noqa: E402


def start_tray(env):
    """A tray host along the top edge for a display that has none (the virtual one)."""
    return subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", "24", "--SetDockType", "false", "--expand", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                            env=env)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise ProcessError(f"{what} did not happen within {timeout} s")


def received_copy(download_dir, sample, names):
    """The folder in `download_dir` that holds the sample byte for byte, once it is complete."""
    if not os.path.isdir(download_dir):
        return None
    for entry in sorted(os.listdir(download_dir)):
        candidate = os.path.join(download_dir, entry)
        if not entry.startswith(os.path.basename(sample)) or not os.path.isdir(candidate):
            continue
        if files_below(candidate) == names and all(
                filecmp.cmp(os.path.join(sample, n), os.path.join(candidate, n), shallow=False) for n in names):
            return candidate
    return None


def window_geometry(env):
    """Position and size of the application's visible window, or None."""
    try:
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^zuvo$"], env=env,
                             capture_output=True, text=True, timeout=10).stdout.split()
        if not ids:
            return None
        shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], env=env,
                               capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    values = dict(line.split("=", 1) for line in shape.split() if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def stop(proc, sig=signal.SIGTERM, timeout=10):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
            proc.wait(timeout)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--shot", help="save a picture of the window here after the receive, then quit")
    parser.add_argument("--tray", action="store_true", help="start a tray host (trayer) first")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    relay_program = os.path.join(build, "tools", "relay", "zuvo-relay")
    peer_program = os.path.join(build, "tools", "peer", "zuvo-peer")
    app_program = os.path.join(build, "host", "zuvo")
    grab_program = os.path.join(build, "host", "zuvo-screen-grab")

    work = tempfile.mkdtemp(prefix="zuvo-run-")
    state_dir = os.path.join(work, "app-state")
    download_dir = os.path.join(work, "received")
    print(f"Working folder: {work}")
    env = dict(os.environ)
    relay = Relay(relay_program, os.path.join(work, "relay"))
    pocket = app = tray = None
    status = 0
    try:
        if args.tray:
            tray = start_tray(env)
        relay.start()
        print(f"Relay listening on {relay.url}")
        pocket = Peer(peer_program, relay.url, os.path.join(work, "pocket"), "Pocket", "phone").start()

        # The application's own pairing page shows a code for a phone to scan; a Mac-kind peer on the
        # application's state folder shows it here instead, once, and leaves the group in that folder.
        desk = Peer(peer_program, relay.url, state_dir, "Desk", "mac").start()
        try:
            pair(desk, pocket)
            desk_id = self_id(desk)
        finally:
            desk.quit()
        print("Paired Pocket (a headless phone) with the application's fresh state folder")

        app_env = dict(env, ZUVO_RELAY=relay.url, ZUVO_STATE_DIR=state_dir, ZUVO_DOWNLOAD_DIR=download_dir)
        app = subprocess.Popen([app_program], env=app_env, stdin=subprocess.DEVNULL, start_new_session=True)
        print(f"Started the application: {app_program} (state in {state_dir})")
        pocket.wait_peer_online(desk_id, timeout=120)
        print("The application is online; its window shows Pocket's tile")

        sample = make_sample(os.path.join(work, "outbox"))
        names = files_below(sample)
        total = sum(os.path.getsize(os.path.join(sample, n)) for n in names)
        print(f"Pocket sends {sample} ({len(names)} files, {size_text(total)}) to the application")
        mark = pocket.mark()
        pocket.send(cmd="send", peer=desk_id, paths=[sample])
        sent = pocket.wait_for(lambda e: e["ev"] in ("sent", "error"), 300, mark)
        if sent["ev"] == "error":
            raise ProcessError(f"send: {sent['message']}")
        if not sent["ok"]:
            raise ProcessError(f"the transfer failed: {sent['reason']}")
        landed = wait_until(lambda: received_copy(download_dir, sample, names), 60, "the files' arrival")
        print("The application received the folder, byte for byte the same as sent, in:")
        print(f"  {landed}")
        for name in names:
            print(f"    {name}")
        print(f"The window lists \"{os.path.basename(landed)}\" under \"Recently received\", and so does the")
        print("status menu (right-click the tray icon)")
        print("To send back: drop files on Pocket's tile in the window; Pocket keeps what it receives in")
        print(f"  {os.path.join(work, 'pocket', 'incoming')}")

        if args.shot:
            # A moment for the window to draw the received row, then its picture.
            time.sleep(2)
            where = wait_until(lambda: window_geometry(env), 30, "the window's appearance")
            result = subprocess.run([grab_program, *map(str, where), args.shot], env=env)
            if result.returncode != 0:
                raise ProcessError("could not save the window's picture")
            print(f"Saved a picture of the window: {os.path.abspath(args.shot)}")
            stop(app)
        else:
            print("Quit the application (\"Quit zuvo\" in its status menu) or press Ctrl+C to stop")
            app.wait()
    except ProcessError as e:
        print(f"Failed: {e}", file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        print()
    finally:
        stop(app)
        if pocket:
            pocket.quit()
        relay.stop()
        stop(tray)
        print("Stopped the application, Pocket and the relay")
    print(f"The folders stay in {work} (remove them with: rm -rf {work})")
    return status


if __name__ == "__main__":
    sys.exit(main())
