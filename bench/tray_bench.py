#!/usr/bin/env python3
"""Orvik Vask sitting in the tray, against Debian's MiniBrowser on the same page.

Each round starts the program under its own Xvfb with trayer as the
notification area and a saved setup (so the page opens on the host view),
without a studio (ORVIK_VASK_EXTERNAL=1 with nothing listening: the figures
are the desktop program's own), and with the release after 2 s instead of 60 s.
Measured:

  visible   settled PSS of the program and WebKit's processes below it
  hidden    the same, once the window was closed to the tray and the page
            released
  re-show   a left click on the tray icon → the first frame of the window
            that matches the panel as it was before it was hidden (frames
            read with XGetImage every few milliseconds). With the host's state
            unchanged that is the panel's last frame, which stands in until
            the rebuilt page takes over.

MiniBrowser's settled PSS and its start (exec → the page's first command) come
from desktop_bench.py, run in the same go. Prints medians and the ratios.
  usage: tray_bench.py BUILD_DIR [ROUNDS]
"""

import ctypes
import ctypes.util
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import desktop_bench  # noqa: E402
from desktop import Desktop, descendants, process_name, wait_for  # noqa: E402

SETTLE_S = 5.0
RELEASED_LINE = "panel page released while the window is hidden in the tray"
RESHOW_GOAL_S = 0.5


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
IS_VIEWABLE = 2
Z_PIXMAP = 2


class Frames:
    """Reads a window's pixels; a sample of them stands for the frame."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                ctypes.POINTER(_XWindowAttributes)]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # An unmapped window answers XGetImage with an error; the default
        # handler would end this process.
        self._ignore = _ERROR_HANDLER(lambda d, e: 0)
        self.x.XSetErrorHandler(self._ignore)
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def grab(self, window):
        """A sample of the window's pixels, or None while it is not on screen."""
        attrs = _XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)) or \
                attrs.map_state != IS_VIEWABLE:
            return None
        image = self.x.XGetImage(self.dpy, window, 0, 0, attrs.width, attrs.height,
                                 0xFFFFFFFF, Z_PIXMAP)
        if not image:
            return None
        try:
            img = image.contents
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        finally:
            self.x.XDestroyImage(image)
        return raw[::97]

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def same_frame(a, b, tolerance=16, share=0.995):
    if a is None or b is None or len(a) != len(b):
        return False
    close = sum(1 for x, y in zip(a, b) if abs(x - y) <= tolerance)
    return close >= share * len(a)


def program_pss_mib(d):
    """The program and WebKit's processes below it; never the studio."""
    pids = [d.app.pid] + [p for p in descendants(d.app.pid)
                          if process_name(p).startswith("WebKit")]
    return sum(desktop_bench.pss_kib(p) for p in pids) / 1024


def one_round(program):
    env = {"ORVIK_VASK_RELEASE_HIDDEN_SECONDS": "2", "ORVIK_VASK_EXTERNAL": "1"}
    with Desktop(program=program, tray=True, extra_env=env) as d:
        wait_for("the window", d.window_viewable, timeout=60)
        wait_for("the tray icon", d.tray_icon, timeout=30)
        time.sleep(SETTLE_S)
        visible = program_pss_mib(d)
        frames = Frames(d.display)
        try:
            window = d.main_window()[0]
            reference = frames.grab(window)
            d.request_close()
            wait_for("the release", lambda: RELEASED_LINE in d.log(), timeout=30)
            time.sleep(3)
            hidden = program_pss_mib(d)
            _, x, y, w, h = d.tray_icon()
            start = time.monotonic()
            d.click(x + w // 2, y + h // 2, 1)
            while not same_frame(frames.grab(window), reference):
                if time.monotonic() - start > 30:
                    raise RuntimeError("the panel never came back as it was")
                time.sleep(0.003)
            reshow = time.monotonic() - start
        finally:
            frames.close()
        return visible, hidden, reshow


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    minibrowser = desktop_bench.find_minibrowser()
    if not minibrowser:
        print("MiniBrowser not found (Debian package libwebkit2gtk-4.1-0)")
        return 2
    program = os.path.join(build, "orvik-vask")
    ours, mini = [], []
    with desktop_bench.Display() as display:
        desktop_bench.run_minibrowser(build, display.name, minibrowser)  # warms the cache
        for i in range(rounds):
            ours.append(one_round(program))
            mini.append(desktop_bench.run_minibrowser(build, display.name, minibrowser))
            print(f"round {i + 1}: visible {ours[-1][0]:.1f} MiB, hidden {ours[-1][1]:.1f} MiB, "
                  f"re-show {ours[-1][2]:.3f} s | MiniBrowser {mini[-1][1]:.1f} MiB, "
                  f"start {mini[-1][0]:.3f} s", flush=True)
    visible, hidden, reshow = (statistics.median(x) for x in zip(*ours))
    m_start, m_mem = (statistics.median(x) for x in zip(*mini))
    print(f"PSS with WebKit processes: visible {visible:.1f} MiB, hidden in the tray "
          f"{hidden:.1f} MiB, MiniBrowser {m_mem:.1f} MiB (hidden/visible {hidden / visible:.2f})")
    print(f"re-show to the first painted panel: {reshow:.3f} s (goal < {RESHOW_GOAL_S} s); "
          f"MiniBrowser start to its first command: {m_start:.3f} s")
    print(f"ratio hidden memory/MiniBrowser: {hidden / m_mem:.3f} (target <= 0.12)")
    print(f"ratio re-show/MiniBrowser start: {reshow / m_start:.2f} (target <= 1.0)")
    print(f"ratio re-show/0.5 s: {reshow / RESHOW_GOAL_S:.2f} (target < 1.0)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
