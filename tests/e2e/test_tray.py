"""The tray icon in a real XEmbed notification area, clicked with xdotool."""

import time
import unittest

from desktop import Desktop, DesktopTest, port_open, wait_for


class Tray(DesktopTest):
    def test_menu_stops_the_server_and_left_click_brings_the_window_back(self):
        with Desktop() as d:
            icon = wait_for("the tray icon to be embedded", d.tray_icon, timeout=30)
            d.wait_started()

            d.click_tray(3)
            menu = wait_for("the tray menu", lambda: self._menu(d), timeout=10)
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

            # Last item: Quit, which stops the server and ends the program.
            d.click_tray(3)
            _, x, y, w, h = wait_for("the tray menu", lambda: self._menu(d), timeout=10)
            d.click(x + w // 2, y + h - 14, 1)
            d.wait_log("quit requested — stopping server, then exiting", timeout=10)
            self.assertEqual(d.app.wait(timeout=30), 0)
            self.assertLogHas(d, "quit cleanup finished — calling app.exit(0)")
            self.assertLogHas(d, "RunEvent::Exit — ensuring studio server is stopped")

    @staticmethod
    def _menu(d):
        """The open menu: a shown window of ours, not the main one, taller than a tooltip."""
        main = d.main_window()
        for line in d._tree().splitlines():
            if '("app.orvik.vask.test"' not in line:
                continue
            win = d._window(line.strip().split()[0])
            if not win or (main and win[0] == main[0]) or win[4] <= 60:
                continue
            if "Map State: IsViewable" in d.x("xwininfo", "-id", hex(win[0])).stdout:
                return win
        return None


if __name__ == "__main__":
    unittest.main()
