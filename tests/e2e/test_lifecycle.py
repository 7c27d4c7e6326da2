"""Start-up, close-to-tray and the ways the program ends, on a real display."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from desktop import (PROGRAM, Desktop, DesktopTest, alive, descendants, port_open,
                     process_name, studio_healthy, wait_for)

CLOSE_LINE = "window close → hide to tray (server kept running)"


class SavedSetup(DesktopTest):
    def test_page_starts_the_studio_and_shows_the_host_view(self):
        with Desktop() as d:
            d.wait_log("---- Orvik Vask host panel start ----", timeout=30)
            self.assertLogHas(d, "welcome_completed=true model=Some(\"small-music\")")
            d.wait_started()
            # The page's storage is the user's alone, whatever the modes of the
            # data folder the test named.
            storage = os.stat(os.path.join(d.user_data, "webview")).st_mode & 0o777
            self.assertEqual(oct(storage), oct(0o700))
            # The host view settles on "ready" once the demo setup walk ends.
            time.sleep(6)
            self.assertTrue(d.window_viewable())
            shot = d.screenshot("host-view", crop=(560, 760, 0, 0))
            self.assertGreater(os.path.getsize(shot), 10_000)

            # SIGTERM is the session asking the program to end: the server is
            # stopped and the port is free before the process is gone.
            studio = d.studio_pids()
            self.assertTrue(studio, "the studio runs below the program")
            d.app.send_signal(signal.SIGTERM)
            code = d.app.wait(timeout=30)
            port_after = port_open()
            self.assertEqual(code, 0, d.output())
            self.assertFalse(port_after, "port 8787 still open when the program ended")
            self.assertFalse([p for p in studio if alive(p)])
            self.assertLogHas(d, "RunEvent::Exit — ensuring studio server is stopped")
            self.assertNoCritical(d)


class CloseToTray(DesktopTest):
    def test_close_hides_the_window_and_keeps_the_server(self):
        with Desktop() as d:
            d.wait_started()
            wait_for("the window", d.window_viewable, timeout=20)
            d.request_close()
            d.wait_log(CLOSE_LINE, timeout=20)
            wait_for("the window to be hidden", lambda: not d.window_viewable(), timeout=20)
            time.sleep(2)
            self.assertTrue(studio_healthy(), "the server keeps running")
            self.assertIsNone(d.app.poll(), "the program keeps running")


class Kill(DesktopTest):
    def test_sigkill_leaves_no_server_behind(self):
        with Desktop() as d:
            d.wait_started()
            studio = wait_for("the studio process", d.studio_pids, timeout=20)
            os.kill(d.app.pid, signal.SIGKILL)
            d.app.wait(timeout=10)
            wait_for("every studio process to end",
                     lambda: not [p for p in studio if alive(p)], timeout=15)
            wait_for("port 8787 to close", lambda: not port_open(), timeout=15)


class PageProcessCrash(DesktopTest):
    def test_the_page_is_reloaded_and_reaches_the_host_again(self):
        d = Desktop()
        # Every start of the page asks probe_hardware first, which runs lspci:
        # a stand-in on PATH counts the page's starts.
        stubs = os.path.join(d.tmp, "stubs")
        os.makedirs(stubs)
        calls = os.path.join(d.tmp, "lspci-calls")
        with open(os.path.join(stubs, "lspci"), "w") as f:
            f.write(f'#!/bin/sh\necho called >> "{calls}"\n')
        os.chmod(os.path.join(stubs, "lspci"), 0o755)
        d.extra_env["PATH"] = stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

        def page_starts():
            try:
                with open(calls) as f:
                    return f.read().count("called")
            except FileNotFoundError:
                return 0

        with d:
            d.wait_started()
            self.assertEqual(page_starts(), 1)
            web = wait_for("the page process", lambda: [
                p for p in descendants(d.app.pid) if process_name(p) == "WebKitWebProces"],
                timeout=20)
            os.kill(web[0], signal.SIGKILL)
            d.wait_log("webview: page process ended — reloading the panel", timeout=20)
            wait_for("the reloaded page to call the host", lambda: page_starts() >= 2,
                     timeout=60)
            self.assertIsNone(d.app.poll())
            d.app.send_signal(signal.SIGHUP)
            self.assertEqual(d.app.wait(timeout=30), 0)


class NoNotificationArea(DesktopTest):
    def test_close_minimises_when_no_tray_icon_is_shown(self):
        with Desktop(tray=False) as d:
            d.wait_log("---- Orvik Vask host panel start ----", timeout=30)
            wait_for("the window", d.window_viewable, timeout=20)
            d.request_close()
            d.wait_log(CLOSE_LINE, timeout=20)
            d.wait_log(
                "no notification area shows the tray icon — window minimised instead of hidden",
                timeout=10)
            # Without a window manager nothing carries out the minimise; the
            # point is that the window was not unmapped with no way back.
            self.assertTrue(d.window_viewable())
            d.app.send_signal(signal.SIGINT)
            self.assertEqual(d.app.wait(timeout=30), 0)
            self.assertNoCritical(d)


class NoDisplay(unittest.TestCase):
    def test_start_without_a_display_fails_with_the_reason(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with tempfile.TemporaryDirectory(prefix="ov-e2e-") as tmp:
            env["ORVIK_VASK_USER_DATA"] = tmp
            run = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("error while building Orvik Vask desktop: ", run.stderr)


if __name__ == "__main__":
    unittest.main()
