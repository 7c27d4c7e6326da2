"""The tray icon in a real XEmbed notification area, clicked with xdotool."""

import signal
import time
import unittest

from desktop import Desktop, DesktopTest, port_open, wait_for


class Tray(DesktopTest):
    def test_menu_stops_the_server_and_left_click_brings_the_window_back(self):
        with Desktop() as d:
            icon = wait_for("the tray icon to be embedded", d.tray_icon, timeout=30)
            d.wait_started()

            before = {w for w in d._tree().splitlines()}
            d.click_tray(3)
            menu = wait_for("the tray menu", lambda: self._new_popup(d, before), timeout=10)
            _, x, y, w, h = menu
            d.screenshot("tray-menu", crop=(w + 80, h + 60, max(0, x - 40), max(0, y - 40)))
            # First item: the toggle, which reads "Stop server" while the server runs.
            d.click(x + w // 2, y + 14, 1)
            d.wait_log("tray: stop server", timeout=10)
            wait_for("port 8787 to close", lambda: not port_open(), timeout=30)

            d.request_close()
            wait_for("the window to be hidden", lambda: not d.window_viewable(), timeout=20)
            d.click_tray(1)
            wait_for("the window to come back", d.window_viewable, timeout=20)
            self.assertIsNotNone(icon)

            d.app.send_signal(signal.SIGTERM)
            self.assertEqual(d.app.wait(timeout=30), 0)

    @staticmethod
    def _new_popup(d, before):
        """The menu: a new window of ours, bigger than a tooltip's one line."""
        for line in d._tree().splitlines():
            if line in before or '("app.orvik.vask.test"' not in line:
                continue
            win = d._window(line.strip().split()[0])
            if win and win[4] > 60:
                return win
        return None


if __name__ == "__main__":
    unittest.main()
