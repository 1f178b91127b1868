#!/usr/bin/env python3
"""The journey of one person across the three programs, as real processes on one private X display.

A relay (`zuvo-relay`), the desktop application (`zuvo`), the phone (`zuvo-phone`) and the TV (`zuvo-tv`)
run side by side on Xvfb with a window manager and a tray, each with its own home, state and download
folder. They are driven only through what a person could do (clicks and keys sent with xdotool to their
windows, the "Send with zuvo" entry), and a picture of the whole screen is saved after every step.
Each step is a method of `Journey`, run in order by `STEPS`; a failed step names itself, the log of
every program is kept in the working folder, and every process is stopped at the end.

    journey.py --build BUILD_DIR [--shots DIR] [--keep]
"""

import argparse
import filecmp
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peer"))
from xscreen import Screen, ScreenError, Window, stop_process, wait_until  # noqa: E402
from zuvo_processes import Peer, ProcessError, Relay, pair, self_id  # noqa: E402

# Generous: the machine running the journey may be busy with builds.
LONG = 180


class JourneyError(RuntimeError):
    pass


class Program:
    """One of the windowed programs, with its own home, state and download folders."""

    def __init__(self, journey, name, program, arguments=()):
        self.journey = journey
        self.name = name
        self.program = program
        self.arguments = list(arguments)
        base = os.path.join(journey.work, name)
        self.home = os.path.join(base, "home")
        self.state = os.path.join(base, "state")
        self.downloads = os.path.join(base, "received")
        self.log = os.path.join(base, "log.txt")
        self.proc = None
        self.window = None
        for folder in (self.home, self.state, self.downloads, os.path.join(base, "tmp")):
            os.makedirs(folder, exist_ok=True)
        runtime = os.path.join(base, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = dict(journey.screen.env, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        ZUVO_RELAY=journey.relay.url, ZUVO_STATE_DIR=self.state, ZUVO_DOWNLOAD_DIR=self.downloads,
                        QT_QPA_PLATFORM="xcb", TMPDIR=os.path.join(base, "tmp"),
                        # Everything through the relay, so that the relay's restart cuts the data path
                        # of the transfer on its way.
                        ZUVO_DIRECT="off",
                        # No session bus: nothing of the user's own desktop is reached, and none is
                        # started on demand.
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(runtime, "no-bus"))

    def use_state(self, name):
        """Points the program at another state folder of its own (before a start)."""
        self.state = os.path.join(self.journey.work, self.name, name)
        os.makedirs(self.state, exist_ok=True)
        self.env["ZUVO_STATE_DIR"] = self.state

    def start(self, extra=(), window=True):
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen([self.program, *self.arguments, *extra], env=self.env, cwd=self.home,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        if window:
            self.window = self.journey.screen.window_of(self.proc.pid, LONG, f"{self.name}'s window")
        return self

    def run_once(self, extra):
        """Runs the program again with `extra` arguments, as a second start by the person would."""
        with open(self.log, "a") as log:
            second = subprocess.run([self.program, *extra], env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT, timeout=LONG)
        return second.returncode

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, what):
        try:
            code = self.proc.wait(LONG)
        except subprocess.TimeoutExpired:
            raise JourneyError(f"{self.name} did not quit after {what}")
        if code != 0:
            raise JourneyError(f"{self.name} quit with status {code} after {what}")

    def kill(self):
        stop_process(self.proc, signal.SIGKILL)


def files_below(folder):
    names = []
    for root, _, files in os.walk(folder):
        for f in files:
            names.append(os.path.relpath(os.path.join(root, f), folder))
    return sorted(names)


def bytes_below(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total


def same_tree(a, b):
    names = files_below(a)
    return names == files_below(b) and all(
        filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n in names)


def received_copy(downloads, original):
    """The copy of `original` (a file or folder) in `downloads`, once complete and equal."""
    if not os.path.isdir(downloads):
        return None
    stem = os.path.splitext(os.path.basename(original))[0]
    for entry in sorted(os.listdir(downloads)):
        candidate = os.path.join(downloads, entry)
        if not entry.startswith(stem):
            continue
        if os.path.isdir(original) and os.path.isdir(candidate) and same_tree(original, candidate):
            return candidate
        if os.path.isfile(original) and os.path.isfile(candidate) and \
                filecmp.cmp(original, candidate, shallow=False):
            return candidate
    return None


def sunset_pixel(x, y):
    """The colour of the photo the desktop sends, at (x, y) of its 640 x 400 pixels."""
    return (255 - y * 255 // 400, 90 + x * 120 // 640, y * 200 // 400)


def shows_sunset(picture):
    """Whether a picture of the TV's window shows the sunset photo itself, fitted into the window:
    most of the samples across the middle of the photo have its colours there, where a photo that
    could not be shown leaves the page's dark background and the broken-picture sign."""
    scale = min(picture.width / 640, picture.height / 400)
    left, top = (picture.width - 640 * scale) / 2, (picture.height - 400 * scale) / 2
    matches = total = 0
    for y in range(120, 281, 20):
        for x in range(128, 513, 32):
            seen = picture.pixel(int(left + x * scale), int(top + y * scale))
            total += 1
            matches += all(abs(a - b) <= 40 for a, b in zip(seen, sunset_pixel(x, y)))
    return matches >= total * 0.8


def write_png(path, width, height, pixel):
    """A small RGB PNG whose pixel (x, y) is `pixel(x, y)`: the photo the desktop sends."""
    import struct
    import zlib
    raw = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


class Journey:
    def __init__(self, build, work, shots):
        self.build = build
        self.work = work
        self.shots = shots
        self.screen = Screen(work, os.path.join(build, "host", "zuvo-screen-grab"))
        self.relay = Relay(os.path.join(build, "tools", "relay", "zuvo-relay"), os.path.join(work, "relay"))
        self.desk = self.phone = self.tv = None
        self.picture_number = 0
        self.outbox = os.path.join(work, "outbox")
        os.makedirs(self.outbox, exist_ok=True)

    # --- helpers -------------------------------------------------------------------------------------

    def shot(self, name):
        """A picture of the whole screen after a step, numbered in the journey's order."""
        self.picture_number += 1
        path = os.path.join(self.shots, f"journey-{self.picture_number:02d}-{name}.png")
        return self.screen.grab_all(path)

    def settled(self, window, what, check=None):
        """Waits until `window` is drawn and its picture has stopped changing but for small parts (a
        countdown, a spinner), and passes `check`."""
        path = os.path.join(self.work, "settle.png")
        last = [None]

        def steady():
            picture = window.picture(path)
            rows = picture.rows
            before, last[0] = last[0], rows
            if before is None or len(before) != len(rows):
                return False
            changed = sum(1 for a, b in zip(before, rows) if a != b)
            return changed < len(rows) // 10 and len(picture.colours(8)) > 3 and (check is None or check(picture))
        wait_until(steady, LONG, what, interval=0.5)

    def programs(self):
        return [p for p in (self.desk, self.phone, self.tv) if p]

    # --- steps ---------------------------------------------------------------------------------------

    def start_display_and_relay(self):
        self.screen.start()
        self.relay.start()

    def desktop_shows_its_code(self):
        self.desk = Program(self, "desktop", os.path.join(self.build, "host", "zuvo"))
        self.desk.start()
        # The pairing page's QR code: a large square of dark modules on white.
        self.settled(self.desk.window, "the desktop's pairing code", lambda p: p.dark_share() > 0.08)
        self.shot("desktop-shows-its-code")

    def phone_starts(self):
        self.phone = Program(self, "phone", os.path.join(self.build, "zuvo", "zuvo-phone"))
        self.phone.start()
        self.phone.window.move(0, 0)
        self.settled(self.phone.window, "the phone's first screen")
        self.shot("phone-starts")

    def tv_starts(self):
        self.tv = Program(self, "tv", os.path.join(self.build, "zuvo", "zuvo-tv"))
        self.tv.start()
        self.tv.window.move(440, 0)
        self.settled(self.tv.window, "the TV's first screen")
        self.shot("tv-starts")

    def pair_beforehand(self):
        """Pairs fresh state folders of the three programs into one group with zuvo-peer, as devices
        paired earlier would be, for the steps after pairing."""
        peer = os.path.join(self.build, "tools", "peer", "zuvo-peer")
        for program in self.programs():
            program.use_state("paired")
        desk = Peer(peer, self.relay.url, self.desk.state, "Desk", "mac").start()
        phone = Peer(peer, self.relay.url, self.phone.state, "Phone", "phone").start()
        tv = Peer(peer, self.relay.url, self.tv.state, "TV", "tv").start()
        try:
            pair(desk, phone)
            pair(desk, tv)
            self.ids = {"desk": self_id(desk), "phone": self_id(phone), "tv": self_id(tv)}
        finally:
            for p in (desk, phone, tv):
                p.quit()

    def start_paired(self):
        self.desk.start(window=False)
        self.phone.start()
        self.phone.window.move(0, 0)
        self.tv.start()
        self.tv.window.move(440, 0)
        self.settled(self.phone.window, "the phone's home")
        self.settled(self.tv.window, "the TV's home")
        self.shot("paired-programs-start")

    def desktop_sends_photo_to_tv(self):
        self.photo = os.path.join(self.outbox, "sunset.png")
        write_png(self.photo, 640, 400, sunset_pixel)
        code = self.desk.run_once(["--send", self.photo])
        if code != 0:
            raise JourneyError(f"zuvo --send ended with status {code}")
        self.desk.window = self.screen.window_of(self.desk.proc.pid, LONG, "the desktop's window")
        self.settled(self.desk.window, "the desktop's window with the staged photo")
        self.shot("desktop-staged-photo")

    def in_group(self, program):
        """Whether the program's state folder holds a group (it has paired)."""
        try:
            with open(os.path.join(program.state, "zuvo_state.json")) as f:
                return "zuvo.group" in json.load(f)
        except (OSError, ValueError):
            return False

    def desktop_window_id(self):
        ids = self.screen.tool(["xdotool", "search", "--onlyvisible", "--pid", str(self.desk.proc.pid)],
                               check=False).split()
        # The status icon is a window of the program too: the main window is the large one.
        for i in ids:
            rect = Window(self.screen, i).rect()
            if rect and rect[2] > 300 and rect[3] > 300:
                return i
        return None

    def desktop_window_shown(self):
        return self.desktop_window_id() is not None

    def show_desktop(self):
        """Opens the desktop's window with a click on the status icon; a click right after the window
        hid is not taken as a toggle, so it is repeated while the window stays hidden."""
        width = self.screen.size[0]

        def shown():
            if self.desktop_window_shown():
                return True
            self.screen.tool(["xdotool", "mousemove", str(width - 12), "12", "click", "1"])
            return False
        wait_until(shown, LONG, "the desktop's window", interval=2)

    def phone_scans_desktop_code(self):
        # "Add device" in the middle of the not-paired page; the click outside the desktop's window
        # hides it, and the status icon shows it again with its code for the phone's camera.
        self.phone.window.click(206, 560)
        self.show_desktop()
        wait_until(lambda: self.in_group(self.phone) and self.in_group(self.desk), LONG,
                   "the phone's pairing with the desktop")
        self.shot("phone-scanned-desktop-code")
        self.settled(self.phone.window, "the phone's home after pairing")
        self.shot("phone-paired")

    def phone_pairs_tv(self):
        # "Done" on the phone's pairing result, then "Add device" under its devices: the camera reads
        # the code on the TV's pairing screen, beside it.
        self.phone.window.click(206, 584)
        self.settled(self.phone.window, "the phone's home")
        self.phone.window.click(92, 273)
        wait_until(lambda: self.in_group(self.tv), LONG, "the TV's pairing with the phone")
        self.shot("phone-scanned-tv-code")
        self.settled(self.tv.window, "the TV's screen after pairing")
        self.shot("tv-paired")

    def phone_sends_folder_to_desktop(self):
        self.phone.window.click(206, 584)
        self.settled(self.phone.window, "the phone's home with two devices")
        self.shot("phone-home-two-devices")
        self.phone.window.click(205, 208)
        self.settled(self.phone.window, "the desktop's sheet on the phone")
        self.shot("phone-desktop-sheet")
        folder = os.path.join(self.outbox, "holiday")
        os.makedirs(os.path.join(folder, "notes"), exist_ok=True)
        for name, size in (("beach.txt", 3000), ("notes/day-1.txt", 120000), ("notes/day-2.txt", 1)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(bytes((i * 7 + len(name)) % 251 for i in range(size)))
        # A large film, so that the relay can be stopped while it is on its way.
        with open(os.path.join(folder, "film.bin"), "wb") as f:
            for _ in range(96):
                f.write(os.urandom(1 << 20))
        windows_before = set(self.screen.tool(["xdotool", "search", "--onlyvisible", "--pid",
                                               str(self.phone.proc.pid)], check=False).split())
        # "Folder" opens the folder dialog; its path field takes the folder typed in, Return chooses it.
        self.phone.window.click(205, 800)

        def dialog():
            ids = self.screen.tool(["xdotool", "search", "--onlyvisible", "--pid", str(self.phone.proc.pid)],
                                   check=False).split()
            return [i for i in ids if i not in windows_before]
        dialog_id = wait_until(dialog, LONG, "the folder dialog")[0]
        self.shot("phone-folder-dialog")
        self.screen.tool(["xdotool", "windowactivate", "--sync", dialog_id], check=False)
        self.screen.tool(["xdotool", "key", "ctrl+a"])
        self.screen.tool(["xdotool", "type", "--delay", "10", folder])
        # What the desktop holds is counted before Return starts the send: the folder can be on its way,
        # or even whole, by the time the dialog has closed.
        base = os.path.dirname(self.desk.state)
        start_size = bytes_below(base)
        self.screen.tool(["xdotool", "key", "Return"])
        wait_until(lambda: not dialog(), LONG, "the folder dialog's closing")
        # Once the desktop has written part of it, the relay stops and starts again on its port; the
        # transfer resumes (or, when it was quicker, has already ended) and the folder is whole.
        wait_until(lambda: bytes_below(base) - start_size > 8 << 20, LONG, "the folder's first part on the desktop")
        self.relay.kill()
        self.shot("relay-stopped-mid-transfer")
        self.relay.start()
        self.folder_copy = wait_until(lambda: received_copy(self.desk.downloads, folder), LONG,
                                      "the folder's arrival on the desktop")
        self.shot("phone-sent-folder")
        # The desktop's window, opened from the status icon, lists it under "Recently received".
        self.show_desktop()
        self.settled(Window(self.screen, self.desktop_window_id()), "the desktop's window with the folder")
        self.shot("desktop-recently-received")

    def new_window_of(self, program, before):
        ids = self.screen.tool(["xdotool", "search", "--onlyvisible", "--pid", str(program.proc.pid)],
                               check=False).split()
        return [i for i in ids if i not in before]

    def choose_in_dialog(self, program, before, path, what):
        """Types `path` into the file dialog that opened and chooses it with Return."""
        dialog_id = wait_until(lambda: self.new_window_of(program, before), LONG, what)[0]
        self.screen.tool(["xdotool", "windowactivate", "--sync", dialog_id], check=False)
        self.screen.tool(["xdotool", "key", "ctrl+a"])
        self.screen.tool(["xdotool", "type", "--delay", "10", path])
        self.shot(what.replace(" ", "-").replace("'", ""))
        self.screen.tool(["xdotool", "key", "Return"])
        wait_until(lambda: not self.new_window_of(program, before), LONG, f"{what}'s closing")

    def state_value(self, program, key):
        """A value of the program's state file (values stored as JSON text are read as such)."""
        try:
            with open(os.path.join(program.state, "zuvo_state.json")) as f:
                value = json.load(f).get(key)
        except (OSError, ValueError):
            return None
        if isinstance(value, str):
            try:
                return json.loads(value)
            except ValueError:
                pass
        return value

    def asked_first(self):
        """The devices the TV asks about before it accepts their files."""
        return set(self.state_value(self.tv, "zuvo.askFirst") or [])

    def own_id(self, program):
        identity = self.state_value(program, "zuvo.identity")
        return identity.get("id") if isinstance(identity, dict) else None

    def after_key(self, program, keys, what):
        """Presses `keys` on the program's window and waits until its picture changed and settled."""
        path = os.path.join(self.work, "before.png")
        before = program.window.picture(path).rows
        program.window.key(*keys)
        wait_until(lambda: program.window.picture(path).rows != before, LONG, what)
        self.settled(program.window, what)

    def tv_asks_first_for_desktop(self):
        """On the TV, with the remote's keys: Settings, "Devices and transfers", and the desktop's row
        under "Accept files automatically" turned off, so the TV asks before it takes the desktop's files."""
        desk_id = self.own_id(self.desk)
        if not desk_id:
            raise JourneyError("the desktop's identity is not in its state")
        # The home's focus is on its first device; Up reaches Settings.
        self.tv.window.key("Up")
        self.after_key(self.tv, ["Up", "Return"], "the TV's settings")
        self.shot("tv-settings")
        self.after_key(self.tv, ["Down", "Down", "Return"], "the TV's transfer settings")
        # The first device's row is below "Direct transfer"; if it is not the desktop's, it is turned
        # back on and the next row is the desktop's.
        for row in range(2):
            self.tv.window.key("Down")
            self.tv.window.key("Return")
            wait_until(lambda: self.asked_first(), LONG, "the TV's ask-first setting")
            if self.asked_first() == {desk_id}:
                break
            self.tv.window.key("Return")
            wait_until(lambda: not self.asked_first(), LONG, "the TV's ask-first setting turned back")
        else:
            raise JourneyError("no row of the TV's transfer settings is the desktop's")
        self.settled(self.tv.window, "the TV's transfer settings with the desktop asked first")
        self.shot("tv-asks-first-for-desktop")
        # Back twice: the settings, then the home.
        self.after_key(self.tv, ["Escape"], "the TV's settings again")
        self.after_key(self.tv, ["Escape"], "the TV's home again")

    def desktop_sends_to_tv(self, path):
        """The send button of the TV's tile on the desktop's window, then `path` in the file dialog."""
        self.show_desktop()
        window = Window(self.screen, self.desktop_window_id())
        before = set(self.screen.tool(["xdotool", "search", "--onlyvisible", "--pid", str(self.desk.proc.pid)],
                                      check=False).split())
        # The TV's tile is the second device; its send button sits at its right end.
        left, top, width, _ = window.rect()
        self.screen.tool(["xdotool", "mousemove", str(left + width - 30), str(top + 290), "click", "1"])
        self.choose_in_dialog(self.desk, before, path, "the desktop's file dialog")

    def tv_offer_shown(self, home):
        """Waits for the TV's offer page over its home (whose picture is `home`)."""
        path = os.path.join(self.work, "offer.png")
        wait_until(lambda: self.tv.window.picture(path).rows != home, LONG, "the TV's offer page")
        self.settled(self.tv.window, "the TV's offer page")

    def tv_declines_then_accepts_photo(self):
        self.photo = os.path.join(self.outbox, "sunset.png")
        write_png(self.photo, 640, 400, sunset_pixel)
        home = self.tv.window.picture(os.path.join(self.work, "home.png")).rows
        self.desktop_sends_to_tv(self.photo)
        self.tv_offer_shown(home)
        self.shot("tv-offer")
        # Back on the remote declines; the TV returns to its home and the desktop tells of the decline.
        self.after_key(self.tv, ["Escape"], "the TV's home after declining")
        if received_copy(self.tv.downloads, self.photo) or files_below(self.tv.downloads):
            raise JourneyError("the declined photo was written on the TV")
        self.show_desktop()
        self.settled(Window(self.screen, self.desktop_window_id()), "the desktop's window after the decline")
        self.shot("desktop-sees-decline")
        # Sent again: select on the remote ("Accept" has the focus) takes it, and its page opens.
        home = self.tv.window.picture(os.path.join(self.work, "home.png")).rows
        self.desktop_sends_to_tv(self.photo)
        self.tv_offer_shown(home)
        self.shot("tv-offer-again")
        self.tv.window.key("Return")
        wait_until(lambda: received_copy(self.tv.downloads, self.photo), LONG, "the photo's arrival on the TV")
        # The TV opens the received photo's page over its home, and shows the photo, read back from
        # the file it saved.
        self.settled(self.tv.window, "the TV's photo page showing the photo", shows_sunset)
        self.shot("tv-shows-photo")

    def desktop_sends_video_to_tv(self):
        """A short clip of colour bars (made with GStreamer), accepted on the TV with select: its video
        page opens in place of the photo's."""
        self.video = os.path.join(self.outbox, "bars.webm")
        subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=60", "pattern=smpte", "!",
                        "video/x-raw,width=320,height=240,framerate=20/1", "!", "vp8enc", "!", "webmmux", "!",
                        "filesink", f"location={self.video}"], check=True, timeout=LONG,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        photo_page = self.tv.window.picture(os.path.join(self.work, "photo.png")).rows
        self.desktop_sends_to_tv(self.video)
        self.tv_offer_shown(photo_page)
        self.shot("tv-offer-video")
        offer_page = self.tv.window.picture(os.path.join(self.work, "offer.png")).rows
        self.tv.window.key("Return")
        wait_until(lambda: received_copy(self.tv.downloads, self.video), LONG, "the video's arrival on the TV")
        path = os.path.join(self.work, "video.png")
        # Unlike the photo's page and the offer (whose countdown changes only a few rows): the video's
        # page, once its frame is still.
        def unlike(rows, other):
            return sum(1 for a, b in zip(rows, other) if a != b) > len(rows) // 3
        self.settled(self.tv.window, "the TV's video page",
                     lambda p: unlike(p.rows, photo_page) and unlike(p.rows, offer_page))
        self.shot("tv-shows-video")

    def quit_all(self):
        """The phone and TV windows closed with the window manager's key, the desktop with "Quit zuvo"."""
        for program in (self.phone, self.tv):
            if program and program.running():
                program.window.key("alt+F4")
                program.wait_exit("its window was closed")
        if self.desk and self.desk.running():
            self.quit_desktop()
        self.shot("all-quit")

    def quit_desktop(self):
        width = self.screen.size[0]
        # The status icon is the tray's first icon at the top right; its menu opens below it, white on
        # the black screen, and ends with "Quit zuvo", which the Up key reaches first.
        self.screen.tool(["xdotool", "mousemove", str(width - 12), "12", "click", "3"])
        below = os.path.join(self.work, "menu.png")
        wait_until(lambda: self.screen.grab(width - 200, 30, 190, 60, below).dark_share() < 0.5, LONG,
                   "the status menu")
        self.shot("status-menu")
        self.screen.tool(["xdotool", "key", "Up", "Return"])
        self.desk.wait_exit("\"Quit zuvo\"")


STEPS = [
    Journey.start_display_and_relay,
    Journey.desktop_shows_its_code,
    Journey.phone_starts,
    Journey.phone_scans_desktop_code,
    Journey.tv_starts,
    Journey.phone_pairs_tv,
    Journey.phone_sends_folder_to_desktop,
    Journey.tv_asks_first_for_desktop,
    Journey.tv_declines_then_accepts_photo,
    Journey.desktop_sends_video_to_tv,
    Journey.quit_all,
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--shots", help="where the pictures go (default: BUILD/screenshots/journey)")
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    shots = os.path.abspath(args.shots or os.path.join(build, "screenshots", "journey"))
    os.makedirs(shots, exist_ok=True)
    for old in os.listdir(shots):
        if old.startswith("journey-") and old.endswith(".png"):
            os.remove(os.path.join(shots, old))
    work = tempfile.mkdtemp(prefix="zuvo-journey-")
    journey = Journey(build, work, shots)
    status = 0
    started = time.monotonic()
    try:
        for step in STEPS:
            print(f"step: {step.__name__}", flush=True)
            step(journey)
    except (JourneyError, ScreenError, ProcessError, subprocess.SubprocessError, OSError) as e:
        print(f"FAILED in {step.__name__}: {e}", flush=True)
        traceback.print_exc()
        try:
            journey.shot(f"failed-{step.__name__}")
        except Exception:  # the display may be gone
            pass
        status = 1
    finally:
        for program in journey.programs():
            if program.running():
                program.kill()
        journey.relay.stop()
        journey.screen.stop()
        if status:
            for program in journey.programs():
                if os.path.exists(program.log):
                    print(f"--- {program.name} log ---")
                    with open(program.log, errors="replace") as f:
                        print(f.read()[-4000:])
    print(f"journey took {time.monotonic() - started:.0f} s; pictures in {shots}")
    if status or args.keep:
        print(f"working folder kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
