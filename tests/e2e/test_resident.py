"""Light while in the tray: the page and WebKit's processes are released once the
window has been hidden a while on the host view, and the page comes back on the
host view, unchanged, when the window is shown again. The wait is shortened
through ORVIK_VASK_RELEASE_HIDDEN_SECONDS. Runs under dbus-run-session."""

import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from desktop import (Desktop, DesktopTest, descendants, port_open, process_name,  # noqa: E402
                     wait_for)
from test_sni import SniTest  # noqa: E402

RELEASED_LINE = "panel page released while the window is hidden in the tray"
REBUILT_LINE = "panel page rebuilt for the shown window"
START_LINE = "---- start_server ----"
SETTLED_LINE = "panel settled — start-up pages returned to the system"


def webkit_processes(d):
    return [p for p in descendants(d.app.pid) if process_name(p).startswith("WebKit")]


def resident_file_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("RssFile:"))


def differing_pixels(a, b, tolerance=16):
    """How many pixels of two screenshots of the same size differ by more than
    `tolerance` in a channel: the edges of rounded corners come out a few
    levels apart from one rendering to the next."""
    pa, pb = GdkPixbuf.Pixbuf.new_from_file(a), GdkPixbuf.Pixbuf.new_from_file(b)
    if (pa.get_width(), pa.get_height()) != (pb.get_width(), pb.get_height()):
        return pa.get_width() * pa.get_height()
    n = pa.get_n_channels()
    da, db, stride = pa.get_pixels(), pb.get_pixels(), pa.get_rowstride()
    count = 0
    for y in range(pa.get_height()):
        for x in range(pa.get_width()):
            at = y * stride + x * n
            count += any(abs(da[at + c] - db[at + c]) > tolerance for c in range(3))
    return count


class ReleasedInTheTray(SniTest):
    def shot_of_window(self, d, name):
        _, x, y, w, h = wait_for("the main window", d.main_window, timeout=20)
        return d.screenshot(name, crop=(w, h, x, y))

    def test_page_released_and_rebuilt_on_the_host_view_as_it_was(self):
        watcher = self.watcher()
        with Desktop(tray=False, bus=True,
                     extra_env={"ORVIK_VASK_RELEASE_HIDDEN_SECONDS": "3"}) as d:
            item = self.item_of(d, watcher)
            d.wait_started()
            # Stopped from the tray: a rebuilt page that started the server on
            # its own, as a first start does, would show at once.
            self.panel.click(item, 1)
            d.wait_log("tray: stop server", timeout=10)
            wait_for("port 8787 to close", lambda: not port_open(), timeout=30)
            time.sleep(5)  # two refreshes of the page: it shows the server off
            before = self.shot_of_window(d, "resident-before")
            self.assertTrue(webkit_processes(d))

            self.close_and_expect_hidden(d)
            d.wait_log(RELEASED_LINE, timeout=20)
            wait_for("WebKit's processes to end", lambda: not webkit_processes(d), timeout=20)

            self.panel.item_call(item, "Activate", "(ii)", 0, 0)
            d.wait_log(REBUILT_LINE, timeout=10)
            wait_for("the window to be back", d.window_viewable, timeout=20)
            wait_for("the window to have the focus", d.window_focused, timeout=10)
            time.sleep(1)
            after = self.shot_of_window(d, "resident-after")
            self.assertEqual(differing_pixels(before, after), 0,
                             "the rebuilt panel looks different")
            self.assertEqual(d.log().count(START_LINE), 1, "the rebuilt page started the server")
            self.assertFalse(port_open())

            # Released again, and the server started from the tray meanwhile:
            # the panel's last frame, which says "Off", must not stand in for
            # the rebuilt page even for a moment.
            self.close_and_expect_hidden(d)
            wait_for("the second release", lambda: d.log().count(RELEASED_LINE) == 2, timeout=20)
            self.panel.click(item, 1)
            d.wait_log("tray: start server", timeout=10)
            self.panel.click(item, 3)  # Open UI
            wait_for("the window to be back", d.window_viewable, timeout=20)
            first = self.shot_of_window(d, "resident-changed")
            self.assertGreater(differing_pixels(before, first), 0, "a stale frame was shown")
            self.assertEqual(d.log().count(REBUILT_LINE), 2)

    def test_nothing_is_released_during_the_welcome_flow(self):
        watcher = self.watcher()
        with Desktop(tray=False, bus=True, welcome_completed=False,
                     extra_env={"ORVIK_VASK_RELEASE_HIDDEN_SECONDS": "1"}) as d:
            item = self.item_of(d, watcher)
            wait_for("the page's process", lambda: webkit_processes(d), timeout=30)
            time.sleep(2)  # the welcome view is up
            self.close_and_expect_hidden(d)
            time.sleep(4)
            self.assertNotIn(RELEASED_LINE, d.log())
            self.assertTrue(webkit_processes(d))
            self.panel.item_call(item, "Activate", "(ii)", 0, 0)
            wait_for("the window to be back", d.window_viewable, timeout=20)
            self.assertNotIn(REBUILT_LINE, d.log())


if __name__ == "__main__":
    import unittest
    unittest.main()


class SettledAfterStart(DesktopTest):
    def test_start_up_pages_go_back_once_the_panel_has_settled(self):
        with Desktop() as d:
            d.wait_log(START_LINE, timeout=60)
            page = next(p for p in webkit_processes(d) if process_name(p) == "WebKitWebProces")
            # The page has just called the host: its process holds WebKit's
            # libraries, the GL driver and what their start-up ran, as the
            # program did; both give them back three seconds after the load.
            before = resident_file_kib(page)
            d.wait_log(SETTLED_LINE, timeout=30)
            self.assertLess(resident_file_kib(d.app.pid) * 4, before)
            # The page process's module gives its pages back at the same moment.
            wait_for("the page process's start-up pages to go back",
                     lambda: resident_file_kib(page) * 4 < before, timeout=20)
            d.wait_started()
            self.assertTrue(d.window_viewable())
            self.assertNotIn("the page module is missing", d.log())
            self.assertNoCritical(d)
