"""A private X display for the journey: Xvfb, a window manager, a tray, input through xdotool and pictures
through zuvo-screen-grab.

Everything it starts runs in its own process group and is stopped by `stop()`.
"""

import os
import signal
import struct
import subprocess
import time
import zlib


class ScreenError(RuntimeError):
    pass


def wait_until(predicate, timeout, what, interval=0.2):
    """The first true value of `predicate` within `timeout` seconds; raises ScreenError after it."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise ScreenError(f"{what}: not within {timeout} s")
        time.sleep(interval)


def stop_process(proc, sig=signal.SIGTERM, timeout=20):
    """Stops a process started in its own group; its exit status (None when it had to be killed)."""
    if proc is None:
        return None
    if proc.poll() is not None:
        return proc.returncode
    try:
        os.killpg(proc.pid, sig)
        return proc.wait(timeout)
    except ProcessLookupError:
        return proc.wait()
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return None


class Picture:
    """A decoded PNG (8-bit grey, RGB or RGBA, not interlaced): what zuvo-screen-grab writes."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data[:8] != b"\x89PNG\r\n\x1a\n":
            raise ScreenError(f"{path} is not a PNG")
        pos, idat = 8, b""
        while pos < len(data):
            length, kind = struct.unpack(">I4s", data[pos:pos + 8])
            body = data[pos + 8:pos + 8 + length]
            if kind == b"IHDR":
                self.width, self.height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
                if depth != 8 or colour not in (0, 2, 6) or interlace:
                    raise ScreenError(f"{path}: unsupported PNG layout")
                self.channels = {0: 1, 2: 3, 6: 4}[colour]
            elif kind == b"IDAT":
                idat += body
            pos += 12 + length
        raw = zlib.decompress(idat)
        stride = self.width * self.channels
        bpp = self.channels
        rows, previous = [], bytearray(stride)
        for y in range(self.height):
            start = y * (stride + 1)
            kind = raw[start]
            row = bytearray(raw[start + 1:start + 1 + stride])
            if kind == 1:
                for i in range(bpp, stride):
                    row[i] = (row[i] + row[i - bpp]) & 0xFF
            elif kind == 2:
                for i in range(stride):
                    row[i] = (row[i] + previous[i]) & 0xFF
            elif kind == 3:
                for i in range(stride):
                    left = row[i - bpp] if i >= bpp else 0
                    row[i] = (row[i] + ((left + previous[i]) >> 1)) & 0xFF
            elif kind == 4:
                for i in range(stride):
                    a = row[i - bpp] if i >= bpp else 0
                    b = previous[i]
                    c = previous[i - bpp] if i >= bpp else 0
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                    row[i] = (row[i] + pred) & 0xFF
            rows.append(bytes(row))
            previous = row
        self.rows = rows

    def pixel(self, x, y):
        i = x * self.channels
        value = self.rows[y][i:i + self.channels]
        return (value[0],) * 3 if self.channels == 1 else tuple(value[:3])

    def dark_share(self, step=4):
        """The share of pixels (every `step`th in both directions) darker than mid grey."""
        dark = total = 0
        for y in range(0, self.height, step):
            for x in range(0, self.width, step):
                r, g, b = self.pixel(x, y)
                dark += (r + g + b) < 3 * 96
                total += 1
        return dark / total if total else 0.0

    def colours(self, step=4):
        """The set of distinct colours (sampled every `step`th pixel)."""
        return {self.pixel(x, y) for y in range(0, self.height, step) for x in range(0, self.width, step)}


class Window:
    """A top-level window of a program, found by its process id."""

    def __init__(self, screen, window_id):
        self.screen = screen
        self.id = window_id

    def rect(self):
        out = self.screen.tool(["xdotool", "getwindowgeometry", "--shell", self.id], check=False)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            return None

    def move(self, x, y):
        self.screen.tool(["xdotool", "windowmove", "--sync", self.id, str(x), str(y)], check=False)
        wait_until(lambda: (r := self.rect()) and abs(r[0] - x) < 40 and abs(r[1] - y) < 40, 30,
                   "the window's move")

    def click(self, x, y, button=1):
        """A click at (x, y) inside the window."""
        left, top, _, _ = self.rect()
        self.screen.tool(["xdotool", "mousemove", str(left + x), str(top + y), "click", str(button)])

    def key(self, *keys):
        self.screen.tool(["xdotool", "windowactivate", "--sync", self.id], check=False)
        self.screen.tool(["xdotool", "key", "--clearmodifiers", *keys])

    def type(self, text):
        self.screen.tool(["xdotool", "type", "--delay", "20", text])

    def picture(self, path):
        x, y, w, h = self.rect()
        return self.screen.grab(x, y, w, h, path)


class Screen:
    """Xvfb on a free display with openbox and trayer, for as long as it runs."""

    def __init__(self, work, grab_program, size=(1920, 1080)):
        self.work = work
        self.grab_program = grab_program
        self.size = size
        self.procs = []
        self.display = None
        self.env = None

    def start(self):
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 f"{self.size[0]}x{self.size[1]}x24"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                start_new_session=True)
        self.procs.append(xvfb)
        number = xvfb.stdout.readline().strip()
        if not number.isdigit():
            raise ScreenError("Xvfb did not start")
        self.display = f":{number}"
        home = os.path.join(self.work, "screen-home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=self.display, HOME=home)
        self.env.pop("WAYLAND_DISPLAY", None)
        wm = self._spawn(["openbox", "--sm-disable"])
        wait_until(lambda: "window id" in self.tool(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False),
                   120, "the window manager's start")
        self.procs.append(wm)
        self._tray = None

        started = [0.0]

        def tray_shown():
            # Now and then trayer's panel never shows (it ends, or stays unmapped) when it starts beside a
            # window manager that is still settling: it is started again.
            if self._tray is not None and self._tray.poll() is None and not self._tray_shown() and \
                    time.monotonic() - started[0] > 15:
                stop_process(self._tray)
            if self._tray is None or self._tray.poll() is not None:
                started[0] = time.monotonic()
                self._tray = self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                          "--height", "24", "--SetDockType", "false", "--expand", "false"])
                self.procs.append(self._tray)
                return False
            return self._tray_shown()
        wait_until(tray_shown, 120, "the tray's start", interval=0.5)
        return self

    def _tray_shown(self):
        out = self.tool(["xdotool", "search", "--onlyvisible", "--class", "trayer"], check=False)
        return bool(out.split())

    def _spawn(self, command):
        # Their messages go to a log in the working folder, kept when the journey fails.
        with open(os.path.join(self.work, f"{command[0]}.log"), "a") as log:
            return subprocess.Popen(command, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)

    def tool(self, command, check=True):
        result = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=60)
        if check and result.returncode != 0:
            raise ScreenError(f"{' '.join(command)}: {result.stderr.strip()}")
        return result.stdout

    def window_of(self, pid, timeout=60, what="the window"):
        """The visible top-level window of process `pid`, once there is one."""
        def found():
            ids = self.tool(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False).split()
            for i in ids:
                w = Window(self, i)
                r = w.rect()
                if r and r[2] > 100 and r[3] > 100:
                    return w
            return None
        return wait_until(found, timeout, what)

    def grab(self, x, y, w, h, path):
        subprocess.run([self.grab_program, str(x), str(y), str(w), str(h), path], env=self.env, check=True,
                       capture_output=True, timeout=60)
        return Picture(path)

    def grab_all(self, path):
        return self.grab(0, 0, self.size[0], self.size[1], path)

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []
