"""The real desktop program under a throwaway display.

Each Desktop starts its own display (Xvfb, or a headless weston for Wayland),
on X11 optionally an XEmbed notification area (trayer), and the program, with a
user data folder of its own, and stops all of them by process id when the test
ends. With `bus`, the program gets the session bus of the dbus-run-session the
test runs under (for the StatusNotifier tray); without it, none. Nothing here
talks to anything but this machine.
"""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

PROGRAM = os.environ.get("OV_E2E_PROGRAM", "")
SCREENSHOTS = os.environ.get("OV_E2E_SCREENSHOTS", "")
STUDIO = "http://127.0.0.1:8787"
WINDOW_TITLE = "Orvik Vask Host"
APP_ID = "app.orvik.vask.test"
WESTON_SOCKET = "wayland-ov"


def wait_for(what, predicate, timeout=60.0, pause=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(pause)


def port_open(port=8787):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.3):
            return True
    except OSError:
        return False


def studio_healthy():
    try:
        with urllib.request.urlopen(STUDIO + "/api/health", timeout=0.5) as res:
            return res.status == 200
    except OSError:
        return False


def descendants(pid):
    """Every process below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class _XClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def send_close_request(display, window_id):
    """WM_DELETE_WINDOW to the window, as a window manager sends it when the
    user clicks the close button (xdotool can only destroy windows)."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError(f"cannot open display {display}")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        xlib.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event))
        xlib.XFlush(dpy)
    finally:
        xlib.XCloseDisplay(dpy)


class Desktop:
    """A display (Xvfb or weston), maybe trayer, and the program. Use as a
    context manager; `before_program` runs once the display is up."""

    def __init__(self, program=None, tray=True, welcome_completed=True, extra_env=None,
                 bus=False, wayland=False, a11y=False, before_program=None):
        self.program = program or PROGRAM
        self.tray = tray and not wayland
        self.welcome_completed = welcome_completed
        self.extra_env = extra_env or {}
        self.bus = bus
        self.wayland = wayland
        self.a11y = a11y
        self.before_program = before_program
        self.tmp = tempfile.mkdtemp(prefix="ov-e2e-")
        self.user_data = os.path.join(self.tmp, "user-data")
        self.runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.processes = []
        self.app = None
        self.display = None

    # -- set-up ---------------------------------------------------------------

    def __enter__(self):
        try:
            self._save_setup()
            if self.wayland:
                self._start_weston()
            else:
                self._start_display()
            if self.tray:
                self._start_tray()
            if self.before_program:
                self.before_program(self)
            self.app = self._spawn([self.program], self.env(), "program")
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for f in getattr(self, "_outputs", []):
            f.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def env(self):
        env = {
            k: v for k, v in os.environ.items()
            if not k.startswith(("ORVIK_VASK_", "WAYLAND_", "XDG_SESSION", "GDK_BACKEND",
                                 "DISPLAY", "NO_AT_BRIDGE"))
        }
        env.update({
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"] if self.bus
            else "disabled:",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "ORVIK_VASK_USER_DATA": self.user_data,
            "ORVIK_VASK_DEMO_SETUP_SECONDS": "2",
            "HOME": self.tmp,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
        })
        if self.wayland:
            # No DISPLAY at all: the program can only be a Wayland client.
            env["WAYLAND_DISPLAY"] = WESTON_SOCKET
        else:
            env["DISPLAY"] = self.display or ""
            env["GDK_BACKEND"] = "x11"
        if not self.a11y:
            env["NO_AT_BRIDGE"] = "1"
        env.update(self.extra_env)
        return env

    def _save_setup(self):
        os.makedirs(self.user_data)
        if not self.welcome_completed:
            return
        with open(os.path.join(self.user_data, "host.json"), "w") as f:
            json.dump({"welcome_completed": True, "model_id": "small-music"}, f)
        with open(os.path.join(self.user_data, "settings.json"), "w") as f:
            json.dump({"model_id": "small-music", "hf_token": "hf_e2eTestToken0000",
                       "locale": "en"}, f)

    def _spawn(self, argv, env, name, **kw):
        out = open(os.path.join(self.tmp, name + ".out"), "wb")
        self._outputs = getattr(self, "_outputs", []) + [out]
        proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, **kw)
        self.processes.append(proc)
        return proc

    def _start_display(self):
        read, write = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(proc)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def _start_weston(self):
        # The noop renderer draws nothing, but the scene graph weston reports
        # through its debug protocol holds every mapped window.
        self._spawn(["weston", "--backend=headless-backend.so", "--socket=" + WESTON_SOCKET,
                     "--width=1280", "--height=900", "--idle-time=0", "--debug"],
                    self.env(), "weston")
        socket_path = os.path.join(self.runtime, WESTON_SOCKET)
        wait_for("weston's socket", lambda: os.path.exists(socket_path), timeout=20)
        wait_for("weston's shell", lambda: "panel for output" in self.scene_graph(), timeout=20)

    def _start_tray(self):
        self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                     "--width", "64", "--height", "32", "--transparent", "false",
                     "--tint", "0x333333", "--SetDockType", "true"],
                    self.env(), "trayer")
        wait_for("the notification area", lambda: self.tray_panel() is not None, timeout=20)

    # -- looking --------------------------------------------------------------

    def x(self, *argv):
        return subprocess.run(list(argv), env=self.env(), capture_output=True, text=True,
                              timeout=20)

    def log(self):
        try:
            with open(os.path.join(self.user_data, "logs", "backend.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, line, timeout=60):
        wait_for(repr(line) + " in the log", lambda: line in self.log().splitlines(),
                 timeout=timeout)

    def output(self, name="program"):
        with open(os.path.join(self.tmp, name + ".out"), errors="replace") as f:
            return f.read()

    def _tree(self):
        return self.x("xwininfo", "-root", "-tree").stdout

    def _window(self, pattern):
        """(id, x, y, width, height) of the first window whose line matches."""
        for line in self._tree().splitlines():
            if re.search(pattern, line):
                m = re.search(r"(0x[0-9a-f]+) .*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)",
                              line)
                if m:
                    wid, w, h, ax, ay = m.groups()
                    return int(wid, 16), int(ax), int(ay), int(w), int(h)
        return None

    def tray_panel(self):
        return self._window(r'\("panel" "trayer"\)')

    def tray_icon(self):
        """The tray icon, only once the notification area has embedded it."""
        panel = self.tray_panel()
        if panel is None:
            return None
        tree = self.x("xwininfo", "-id", hex(panel[0]), "-tree").stdout
        if '("main-tray" "main-tray")' not in tree:
            return None
        return self._window(r'\("main-tray" "main-tray"\)')

    def main_window(self):
        return self._window(r'"' + WINDOW_TITLE + r'": \("app.orvik.vask.test"')

    def window_viewable(self):
        if self.wayland:
            return self.wayland_window_shown()
        win = self.main_window()
        if win is None:
            return False
        info = self.x("xwininfo", "-id", hex(win[0])).stdout
        return "Map State: IsViewable" in info

    def window_focused(self):
        """X11: the main window holds the input focus."""
        win = self.main_window()
        focus = self.x("xdotool", "getwindowfocus").stdout.strip()
        return win is not None and focus.isdigit() and int(focus) == win[0]

    def scene_graph(self):
        try:
            return subprocess.run(["weston-debug", "scene-graph"], env=self.env(),
                                  capture_output=True, text=True, timeout=10).stdout
        except subprocess.TimeoutExpired as e:
            return e.stdout.decode(errors="replace") if e.stdout else ""

    def wayland_window_shown(self):
        """The main window is mapped in one of weston's shown layers (a
        minimised window sits in none of them)."""
        pid = f"PID {self.app.pid},"
        return any(pid in line and f"top-level window '{WINDOW_TITLE}' of {APP_ID}" in line
                   for line in self.scene_graph().splitlines())

    def screenshot(self, name, crop=None):
        path = os.path.join(SCREENSHOTS or self.tmp, name + ".png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        argv = ["import", "-display", self.display, "-window", "root"]
        if crop:
            w, h, x, y = crop
            argv += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        result = self.x(*argv, path)
        if result.returncode != 0:
            raise AssertionError("screenshot failed: " + result.stderr)
        return path

    def studio_pids(self):
        return [p for p in descendants(self.app.pid) if "run_server.py" in command_line(p)
                or "backend.app.main" in command_line(p)]

    # -- acting ---------------------------------------------------------------

    def click(self, x, y, button):
        self.x("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def click_tray(self, button):
        icon = wait_for("the tray icon", self.tray_icon, timeout=20)
        _, x, y, w, h = icon
        self.click(x + w // 2, y + h // 2, button)

    def request_close(self):
        if self.wayland:
            close_through_accessibility()
            return
        win = wait_for("the main window", self.main_window, timeout=20)
        send_close_request(self.display, win[0])

    def wait_started(self):
        """The page asked for the server and the demo studio answers."""
        self.wait_log("---- start_server ----", timeout=60)
        wait_for("the demo studio to answer", studio_healthy, timeout=90)


def close_through_accessibility():
    """Presses the close button of the window's title bar through AT-SPI, as a
    screen reader user would: a headless compositor has no pointer to click
    with. Needs a Desktop made with `a11y=True` on a session bus."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def find(node, depth=0):
        try:
            role, name = node.get_role_name(), node.get_name()
        except Exception:  # noqa: BLE001 - nodes vanish while the tree is walked
            return None
        if role == "push button" and name == "Close":
            return node
        if depth > 8 or role == "document web":
            return None
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), depth + 1)
            if found:
                return found
        return None

    def close_button():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app and app.get_name() == APP_ID:
                return find(app)
        return None

    button = wait_for("the window's close button over AT-SPI", close_button, timeout=30)
    Atspi.Action.do_action(button, 0)


class DesktopTest(unittest.TestCase):
    def setUp(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.fail("OV_E2E_PROGRAM must name the built program")
        # The previous test's program was killed on its way out; its server
        # follows it within moments.
        deadline = time.monotonic() + 10
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.2)
        if port_open():
            self.fail("port 8787 is already taken")

    def assertLogHas(self, desktop, line):
        lines = desktop.log().splitlines()
        self.assertIn(line, lines, "\n".join(lines[-40:]))

    def assertNoCritical(self, desktop, unless=()):
        """No GLib critical warning (Gdk-CRITICAL, GLib-GObject-CRITICAL, …) on
        the program's output, each a toolkit call made out of order, other than
        those naming one of `unless`."""
        criticals = [line for line in desktop.output().splitlines()
                     if "-CRITICAL **" in line and not any(u in line for u in unless)]
        self.maxDiff = None
        self.assertEqual(criticals, [])
