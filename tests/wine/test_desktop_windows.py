"""The Windows desktop program under Wine: the missing-runtime path, and the
window and tray without the web view (Wine has no WebView2 runtime)."""

import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from desktop_windows import PROGRAM, WINE_RUN, WineDesktop, wait_for, wine_processes

TEST_CHILD = os.environ.get("OV_TEST_CHILD", "")

MISSING_RUNTIME_LINE = (
    "webview: Orvik Vask needs the Microsoft Edge WebView2 Runtime to show its window, and it is "
    "not installed on this PC. Install the Evergreen WebView2 Runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (or let Windows Update install "
    "it), then start Orvik Vask again.")

MISSING_LOADER_LINE = (
    "webview: Orvik Vask cannot show its window: WebView2Loader.dll is missing beside "
    "orvik-vask.exe. Reinstall Orvik Vask, then start it again.")


def port_open(port=8787):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.3):
            return True
    except OSError:
        return False


class ForeignServer:
    """Something else answering on port 8787, as a studio started outside the host."""

    def __enter__(self):
        class Health(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b'{"status": "ok"}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 8787), Health)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


class WindowsDesktopTest(unittest.TestCase):
    def setUp(self):
        if not PROGRAM or not WINE_RUN:
            self.fail("OV_DESKTOP_EXE and OV_WINE_RUN must name the built program and wine-run")
        wait_for("port 8787 to be free", lambda: not port_open(), timeout=30)

    def assertLogHas(self, desktop, line):
        lines = desktop.log().splitlines()
        self.assertIn(line, lines, "\n".join(lines[-30:]))

    def test_without_the_webview2_runtime_the_user_is_told_and_nothing_is_left(self):
        # The loader ships beside the exe; a copy of the exe alone lacks it.
        lone = tempfile.mkdtemp(prefix="ov-lone-exe-")
        self.addCleanup(shutil.rmtree, lone, True)
        shutil.copy(PROGRAM, lone)
        cases = (
            (PROGRAM, MISSING_RUNTIME_LINE),
            (os.path.join(lone, os.path.basename(PROGRAM)), MISSING_LOADER_LINE),
        )
        for program, line in cases:
            with self.subTest(line=line), WineDesktop(tray=False, stand_in=False,
                                                      program=program) as d:
                box = wait_for("the message box", lambda: d.window("Orvik Vask"), timeout=60)
                self.assertLogHas(d, line)
                # Acknowledged like a user would: focus the box, press Enter.
                _, _, x, y, w, h = box
                d.click(x + w // 2, y + 20, 1)
                d.x("xdotool", "key", "Return")
                self.assertNotEqual(d.app.wait(timeout=30), 0)
                # It ended before the host started: no banner, no threads, no server.
                self.assertNotIn("---- Orvik Vask host panel start ----", d.log())
                wait_for("no orvik-vask.exe left", lambda: not wine_processes("orvik-vask.exe"),
                         timeout=10)
                self.assertFalse(port_open())

    def test_tray_icon_menu_relabel_left_click_and_quit(self):
        with WineDesktop() as d:
            wait_for("the icon to dock", d.tray_icon, timeout=30)
            d.wait_log("welcome_completed=false model=None")

            # Nothing on 8787: the toggle offers to start.
            _, x, y, w, h = d.open_menu()
            toggle = (x + 4, y + 3, w - 8, 18)
            start_label = d.pixels(toggle)
            d.click(x + w // 2, y + 12, 1)
            d.wait_log("tray: start server")

            # A server answers on 8787: the right click relabels before the menu opens.
            with ForeignServer():
                time.sleep(2.5)  # the liveness poller's next rounds
                _, x, y, w, h = d.open_menu()
                self.assertNotEqual(d.pixels((x + 4, y + 3, w - 8, 18)), start_label,
                                    "the toggle kept its text")
                d.click(x + w // 2, y + 12, 1)
                d.wait_log("tray: stop server")
            wait_for("port 8787 to close", lambda: not port_open(), timeout=30)

            # Close hides to the tray; a left click on the icon brings the window back.
            d.request_close()
            d.wait_log("window close → hide to tray (server kept running)")
            wait_for("the window to hide", lambda: not d.main_window_viewable(), timeout=10)
            d.click_tray(1)
            wait_for("the window to come back", d.main_window_viewable, timeout=10)

            # The last item quits: the server is stopped, then the program ends with 0.
            _, x, y, w, h = d.open_menu()
            d.click(x + w // 2, y + h - 12, 1)
            self.assertEqual(d.app.wait(timeout=60), 0)
            self.assertLogHas(d, "quit requested — stopping server, then exiting")
            self.assertLogHas(d, "quit cleanup finished — calling app.exit(0)")
            self.assertLogHas(d, "RunEvent::Exit — ensuring studio server is stopped")

    def test_the_session_ending_is_an_exit_request(self):
        with WineDesktop() as d:
            d.wait_log("welcome_completed=false model=None")
            # What Windows sends every top-level window at log-off, to the main window.
            sent = d.wine(TEST_CHILD, "endsession", "OrvikVaskHost")
            self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr)
            self.assertEqual(d.app.wait(timeout=60), 0)
            self.assertLogHas(d, "RunEvent::Exit — ensuring studio server is stopped")
            # The shutdown is held (with its reason) while the final stop runs;
            # Wine's user32 has no shutdown reasons and refuses the call.
            held = [line for line in d.log().splitlines() if line.startswith("session ending — ")]
            self.assertEqual(len(held), 1, held)
            self.assertRegex(held[0], r"^session ending — (shutdown held while the studio server "
                                      r"stops|shutdown could not be held \(.* \(os error \d+\)\))$")

    def test_the_name_held_by_another_user_is_said_and_ends_the_launch(self):
        with WineDesktop(tray=False, start=False) as d:
            # Two users cannot exist under Wine: an object under our name whose
            # access list leaves us out stands in for another user's.
            squatter = subprocess.Popen([WINE_RUN, TEST_CHILD, "squat", "app.orvik.vask.test"],
                                        env=d.env(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(squatter.stdout.readline().strip(), b"held")
                app = d.launch()
                box = wait_for("the message box", lambda: d.window("Orvik Vask"), timeout=60)
                lines = [line for line in d.log().splitlines()
                         if line.startswith("single-instance lock held by another user: ")]
                self.assertEqual(len(lines), 1, d.log())
                self.assertTrue(lines[0].endswith(" refuses this user — this launch ends"), lines)
                _, _, x, y, w, h = box
                d.click(x + w // 2, y + 20, 1)
                d.x("xdotool", "key", "Return")
                self.assertEqual(app.wait(timeout=30), 1)
                self.assertNotIn("---- Orvik Vask host panel start ----", d.log())
            finally:
                squatter.stdin.close()
                squatter.wait(timeout=30)

    def test_a_second_launch_brings_the_first_forward_and_a_killed_one_blocks_nothing(self):
        with WineDesktop() as d:
            wait_for("the icon to dock", d.tray_icon, timeout=30)
            d.request_close()
            wait_for("the window to hide", lambda: not d.main_window_viewable(), timeout=10)

            second = d.launch("second")
            self.assertEqual(second.wait(timeout=30), 0)
            self.assertLogHas(
                d, "Orvik Vask is already running — asked it to show its window; this launch ends")
            wait_for("the first window to come back", d.main_window_viewable, timeout=10)
            self.assertIsNone(d.app.poll(), "the first instance ended")
            self.assertEqual(d.log().count("---- Orvik Vask host panel start ----"), 1)

            # A host killed outright leaves no lock behind: the next launch starts.
            d.app.kill()
            d.app.wait(timeout=30)
            third = d.launch("third")
            wait_for("the next host to start",
                     lambda: d.log().count("---- Orvik Vask host panel start ----") == 2,
                     timeout=30)
            wait_for("its window", d.main_window_viewable, timeout=20)
            self.assertIsNone(third.poll())


if __name__ == "__main__":
    unittest.main()
