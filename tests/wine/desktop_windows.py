"""orvik-vask.exe under Wine, on a throwaway X display with trayer as the
notification area. Each WineDesktop starts its own Xvfb, trayer and program
(through the build's wine-run, in the build's warm prefix) with a user data
folder of its own, and stops them by process id when the test ends. The
WebView2 runtime does not exist under Wine: the program runs with the tests'
WebView2 stand-in as its loader (tests/shell/runtime_stand_in), which builds a
web view that loads nothing, so the window, tray, exit and single-instance
paths run as they do with a real one."""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from desktop import send_close_request  # noqa: E402

PROGRAM = os.environ.get("OV_DESKTOP_EXE", "")
STAND_IN = os.environ.get("OV_WEBVIEW2_STAND_IN", "")
LOADER = "WebView2Loader.dll"
WINE_RUN = os.environ.get("OV_WINE_RUN", "")
WINDOW_TITLE = "Orvik Vask Host"


def wait_for(what, predicate, timeout=30.0, pause=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(pause)


def windows_path(path):
    """A path of this machine as Wine's programs see it (the root is drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_processes(exe_name):
    """Ids of live processes running a Windows program of that file name."""
    found = []
    needle = exe_name.lower().encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().lower().replace(b"/", b"\\")
            with open(f"/proc/{pid}/stat") as s:
                zombie = s.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if needle in cmdline.split(b"\0")[0] and not zombie:
            found.append(int(pid))
    return found


class WineDesktop:
    """Xvfb + trayer + orvik-vask.exe. Use as a context manager."""

    def __init__(self, tray=True, stand_in=True, extra_env=None, program=None,
                 user_data=None, start=True):
        """`program` defaults to the build's exe; `user_data` is the folder the
        program uses by default (its log is read there), else one of its own.
        With `stand_in` each launch loads the WebView2 stand-in: the build's
        exe runs as a copy beside it in a folder of this desktop; a program
        given (an installed one) gets it in its own folder, and its own loader
        back when the desktop ends. Without `start`, the program waits for
        launch()."""
        self.start = start
        self.program = program or PROGRAM
        self.own_user_data = user_data is None
        self.tray = tray
        self.extra_env = dict(extra_env or {})
        self.tmp = tempfile.mkdtemp(prefix="ov-wine-desktop-")
        self.stand_in = stand_in
        self.copy_program = program is None
        self.put_back = None  # (the program's own loader, where it is kept meanwhile)
        self.user_data = user_data or os.path.join(self.tmp, "user-data")
        os.makedirs(self.user_data, exist_ok=True)
        self.processes = []
        self._outputs = []
        self.display = None
        self.app = None

    def __enter__(self):
        try:
            self._start_display()
            if self.tray:
                self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "pixel", "--width", "64", "--height", "32", "--transparent",
                             "false", "--tint", "0x333333", "--SetDockType", "true"], "trayer")
                wait_for("the notification area", self.tray_panel, timeout=20)
            if self.start:
                self.app = self.launch()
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
        for f in self._outputs:
            f.close()
        if self.put_back and os.path.isdir(os.path.dirname(self.put_back[0])):
            os.replace(self.put_back[1], self.put_back[0])
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def _place_stand_in(self):
        if not STAND_IN:
            raise AssertionError("OV_WEBVIEW2_STAND_IN must name the WebView2 stand-in")
        if self.copy_program:
            folder = os.path.join(self.tmp, "program")
            os.makedirs(folder)
            shutil.copy(self.program, folder)
            self.program = os.path.join(folder, os.path.basename(self.program))
            self.copy_program = False
        loader = os.path.join(os.path.dirname(self.program), LOADER)
        # An install or upgrade since the last launch put the real one back.
        if os.path.exists(loader) and not filecmp.cmp(loader, STAND_IN, shallow=False):
            kept = os.path.join(self.tmp, LOADER)
            shutil.copy2(loader, kept)
            self.put_back = (loader, kept)
        shutil.copy(STAND_IN, loader)

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIK_VASK_")}
        env["DISPLAY"] = self.display or ""
        if self.own_user_data:
            env["ORVIK_VASK_USER_DATA"] = windows_path(self.user_data)
        env.update(self.extra_env)
        return env

    def launch(self, name="program"):
        """Another start of the program, in the same session."""
        if self.stand_in:
            self._place_stand_in()
        return self._spawn([WINE_RUN, self.program], name)

    def wine(self, *argv, timeout=120):
        """Runs a Windows program on this display to its end. Every Wine
        program of a session shares one desktop process, which must know the
        display the tray lives on."""
        return subprocess.run([WINE_RUN, *argv], env=self.env(), capture_output=True, text=True,
                              timeout=timeout)

    def _spawn(self, argv, name):
        out = open(os.path.join(self.tmp, name + ".out"), "wb")
        self._outputs.append(out)
        proc = subprocess.Popen(argv, env=self.env(), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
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

    # -- looking ----------------------------------------------------------------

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

    def output(self, name):
        """What a process started under that name has printed so far."""
        try:
            with open(os.path.join(self.tmp, name + ".out"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, line, timeout=30):
        wait_for(repr(line) + " in the log", lambda: line in self.log().splitlines(),
                 timeout=timeout)

    def windows(self):
        """(id, title, x, y, width, height, viewable) of every top-level window."""
        found = []
        for line in self.x("xwininfo", "-root", "-children").stdout.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
                         line)
            if m:
                wid, title, w, h, x, y = m.groups()
                found.append((int(wid, 16), title or "", int(x), int(y), int(w), int(h)))
        return found

    def viewable(self, wid):
        return "Map State: IsViewable" in self.x("xwininfo", "-id", hex(wid)).stdout

    def window(self, title):
        for w in self.windows():
            if w[1] == title and self.viewable(w[0]):
                return w
        return None

    def main_window(self):
        for w in self.windows():
            if w[1] == WINDOW_TITLE:
                return w
        return None

    def main_window_viewable(self):
        w = self.main_window()
        return w is not None and self.viewable(w[0])

    def tray_panel(self):
        for line in self.x("xwininfo", "-root", "-tree").stdout.splitlines():
            if '("panel" "trayer")' in line:
                return int(line.split()[0], 16)
        return None

    def tray_icon(self):
        """Centre of the icon trayer embedded, once it has."""
        panel = self.tray_panel()
        if panel is None:
            return None
        for line in self.x("xwininfo", "-id", hex(panel), "-tree").stdout.splitlines():
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m and "child" not in line:
                w, h, x, y = map(int, m.groups())
                if 8 <= w <= 64 and 8 <= h <= 64 and y < 40:
                    return (x + w // 2, y + h // 2)
        return None

    def menu(self):
        """The open pop-up menu: a viewable, untitled window of the program."""
        for wid, title, x, y, w, h in self.windows():
            if not title and w > 60 and h > 40 and self.viewable(wid):
                return (wid, x, y, w, h)
        return None

    def pixels(self, region):
        x, y, w, h = region
        result = subprocess.run(["import", "-display", self.display, "-window", "root", "-crop",
                                 f"{w}x{h}+{x}+{y}", "-depth", "8", "rgb:-"],
                                capture_output=True, timeout=20)
        return result.stdout

    # -- acting -----------------------------------------------------------------

    def click(self, x, y, button):
        self.x("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def click_tray(self, button):
        x, y = wait_for("the tray icon", self.tray_icon, timeout=20)
        self.click(x, y, button)

    def open_menu(self):
        self.click_tray(3)
        return wait_for("the tray menu", self.menu, timeout=10)

    def request_close(self):
        w = wait_for("the main window", self.main_window, timeout=20)
        send_close_request(self.display, w[0])
