"""One host per user: a second launch brings the running one forward and ends."""

import os
import re
import signal
import subprocess
import time
import unittest

from desktop import Desktop, DesktopTest, alive, studio_healthy, wait_for

HANDED_OVER = "Orvik Vask is already running — asked it to show its window; this launch ends"


class SingleInstance(DesktopTest):
    def test_a_second_launch_shows_the_hidden_window_and_leaves_the_server_alone(self):
        with Desktop() as d:
            d.wait_started()
            studio = wait_for("the studio process", d.studio_pids, timeout=20)
            wait_for("the tray icon", d.tray_icon, timeout=20)
            d.request_close()
            wait_for("the window to be hidden", lambda: not d.window_viewable(), timeout=20)

            second = d._spawn([d.program], d.env(), "second")
            self.assertEqual(second.wait(timeout=15), 0, d.output("second"))
            wait_for("the window to come back", d.window_viewable, timeout=10)
            win = d.main_window()
            wait_for("the window to have the focus", lambda: self._focused(d) == win[0],
                     timeout=10)

            self.assertLogHas(d, HANDED_OVER)
            self.assertIsNone(d.app.poll(), "the first host keeps running")
            self.assertEqual(d.studio_pids(), studio, "the server was replaced")
            self.assertTrue(all(alive(p) for p in studio))
            self.assertTrue(studio_healthy())
            log = d.log()
            self.assertNotIn("backend process exited", log)
            self.assertNotIn("force_stop_engine", log)
            self.assertEqual(log.count("---- Orvik Vask host panel start ----"), 1)
            self.assertEqual(self._tray_icons(d), 1)

    def test_a_killed_host_never_blocks_the_next_start(self):
        with Desktop() as d:
            d.wait_log("---- Orvik Vask host panel start ----", timeout=30)
            d.wait_started()
            os.kill(d.app.pid, signal.SIGKILL)
            d.app.wait(timeout=10)
            wait_for("the killed host's server to end", lambda: not studio_healthy(), timeout=10)

            d.app = d._spawn([d.program], d.env(), "next")
            wait_for("a second start banner",
                     lambda: d.log().count("---- Orvik Vask host panel start ----") == 2,
                     timeout=30)
            wait_for("the new window", d.window_viewable, timeout=20)
            d.wait_started()
            time.sleep(1)
            self.assertIsNone(d.app.poll(), d.output("next"))
            self.assertNotIn(HANDED_OVER, d.log())

    def test_quit_switch_ends_the_running_host_as_its_quit_does(self):
        ran = {}

        def quit_before_any_host(d):
            ran["none"] = subprocess.run([d.program, "--quit"], env=d.env(), capture_output=True,
                                         timeout=30)

        with Desktop(before_program=quit_before_any_host) as d:
            # Nothing ran: it ended at once and started no host.
            self.assertEqual(ran["none"].returncode, 0, ran["none"].stderr)
            d.wait_started()
            self.assertEqual(d.log().count("---- Orvik Vask host panel start ----"), 1)

            studio = wait_for("the studio process", d.studio_pids, timeout=20)
            quit_ = d._spawn([d.program, "--quit"], d.env(), "quit")
            # It returns once the host has let go of its lock, after the server
            # was stopped the normal way.
            self.assertEqual(quit_.wait(timeout=90), 0, d.output("quit"))
            self.assertEqual(d.app.wait(timeout=30), 0)
            self.assertFalse(any(alive(p) for p in studio))
            self.assertLogHas(d, "quit requested — stopping server, then exiting")
            self.assertLogHas(d, "quit cleanup finished — calling app.exit(0)")
            self.assertNotIn(HANDED_OVER, d.log())

    @staticmethod
    def _focused(d):
        out = d.x("xdotool", "getwindowfocus").stdout.strip()
        return int(out) if out.isdigit() else None

    @staticmethod
    def _tray_icons(d):
        panel = d.tray_panel()
        tree = d.x("xwininfo", "-id", hex(panel[0]), "-tree").stdout
        return len(re.findall(r'\("main-tray" "main-tray"\)', tree))


if __name__ == "__main__":
    unittest.main()
