"""The StatusNotifier tray under X11: the icon as a panel reads it, its menu over
com.canonical.dbusmenu, its clicks, and what happens as watchers and hosts come
and go. Runs under dbus-run-session (see CMakeLists.txt)."""

import os
import signal
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from desktop import Desktop, DesktopTest, port_open, studio_healthy, wait_for  # noqa: E402
from sni import Loop, Panel, Watcher  # noqa: E402

ICONS = os.path.join(os.path.dirname(__file__), "..", "..", "icons", "hicolor")
TOOLTIP = "Orvik Vask — close hides to tray; use Quit to stop the server"
CLOSE_LINE = "window close → hide to tray (server kept running)"
MINIMISE_LINE = "no notification area shows the tray icon — window minimised instead of hidden"
SNI_LINE = "tray icon shown by a StatusNotifier host"
XEMBED_LINE = "tray icon shown in an XEmbed notification area"
NONE_LINE = "tray icon not shown: no notification area holds it"
RESCUE_LINE = "tray icon gone while the window was hidden — window shown minimised"


def argb_of_png(side):
    """The icon of that size as panels must receive it: A, R, G, B per pixel."""
    path = os.path.join(ICONS, f"{side}x{side}", "apps", "app.orvik.vask.test.png")
    pix = GdkPixbuf.Pixbuf.new_from_file(path)
    data, stride, out = pix.get_pixels(), pix.get_rowstride(), bytearray()
    for y in range(pix.get_height()):
        for x in range(pix.get_width()):
            r, g, b, a = data[y * stride + x * 4: y * stride + x * 4 + 4]
            out += bytes((a, r, g, b))
    return bytes(out)


class SniTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.loop = Loop()
        self.panel = Panel(self.loop)
        self.watchers = []
        self.addCleanup(self._tear_down_bus)

    def _tear_down_bus(self):
        for w in self.watchers:
            w.stop()
        self.panel.close()
        self.loop.stop()

    def watcher(self, host=True):
        w = Watcher(self.loop, host=host).start()
        self.watchers.append(w)
        return w

    def item_of(self, d, watcher, timeout=30):
        """The program's item, once it registered with `watcher`."""
        name = f"org.kde.StatusNotifierItem-{d.app.pid}-1"
        return wait_for("the item's registration",
                        lambda: next((i for i in watcher.registered() if i[0] == name), None),
                        timeout=timeout)

    def close_and_expect_hidden(self, d):
        before = d.log().count(CLOSE_LINE)
        d.request_close()
        wait_for("the close line", lambda: d.log().count(CLOSE_LINE) > before, timeout=20)
        wait_for("the window to be hidden", lambda: not d.window_viewable(), timeout=20)

    def close_and_expect_minimised(self, d):
        before = d.log().count(MINIMISE_LINE)
        d.request_close()
        wait_for("the minimise line", lambda: d.log().count(MINIMISE_LINE) > before, timeout=20)
        # Without a window manager nothing carries out the minimise; the point
        # is that the window was not unmapped with no way back.
        self.assertTrue(d.window_viewable())


class IconAndMenu(SniTest):
    def test_properties_menu_and_every_click(self):
        watcher = self.watcher()
        # On the welcome view nothing starts the server but the tray.
        with Desktop(tray=False, bus=True, welcome_completed=False) as d:
            item = self.item_of(d, watcher)
            self.assertEqual(watcher.registrations, [item[0]], "registered by bus name")
            d.wait_log(SNI_LINE, timeout=20)

            props = self.panel.properties(item)
            self.assertEqual(props["Id"], "main-tray")
            self.assertEqual(props["Title"], "Orvik Vask")
            self.assertEqual(props["Category"], "ApplicationStatus")
            self.assertEqual(props["Status"], "Active")
            self.assertIs(props["ItemIsMenu"], False)
            self.assertEqual(props["ToolTip"][2], TOOLTIP)
            sizes = [(w, h) for w, h, _ in props["IconPixmap"]]
            self.assertEqual(sizes, [(s, s) for s in (16, 24, 32, 48, 64, 128)])
            for w, _, data in props["IconPixmap"]:
                want = argb_of_png(w)
                first = next(i for i in range(0, len(want), 4) if want[i] != 0)
                # The first pixel that is not fully transparent shows a byte-order
                # or premultiplication slip at once.
                self.assertEqual(bytes(data[first:first + 4]), want[first:first + 4], f"{w}px")
                self.assertEqual(bytes(data), want, f"{w}px")

            menu = self.panel.layout(item)
            self.assertEqual(
                [(i, p.get("type", "standard"), p.get("label")) for i, p in menu],
                [(1, "standard", "Start server"), (2, "separator", None),
                 (3, "standard", "Open UI"), (4, "separator", None),
                 (5, "standard", "Quit Orvik Vask")])
            for _, p in menu:
                self.assertNotEqual(p.get("enabled"), False)
                self.assertNotEqual(p.get("visible"), False)

            self.panel.watch_menu(item)
            self.panel.click(item, 1)
            d.wait_log("tray: start server", timeout=10)
            wait_for("the demo studio to answer", studio_healthy, timeout=90)
            self.panel.wait_label(item, "Stop server", timeout=60)
            # Opening the menu relabels it from the state at that moment.
            self.panel.about_to_show(item)
            self.assertEqual(self.panel.layout(item)[0][1]["label"], "Stop server")

            self.panel.click(item, 1)
            d.wait_log("tray: stop server", timeout=10)
            wait_for("port 8787 to close", lambda: not port_open(), timeout=30)
            self.panel.wait_label(item, "Start server", timeout=30)

            self.close_and_expect_hidden(d)
            self.panel.click(item, 3)
            wait_for("Open UI to show the window", d.window_viewable, timeout=20)

            self.close_and_expect_hidden(d)
            self.panel.item_call(item, "Activate", "(ii)", 10, 10)
            wait_for("Activate to show the window", d.window_viewable, timeout=20)
            wait_for("the window to have the focus", d.window_focused, timeout=10)
            # A middle click, the context menu call and a scroll change nothing.
            self.panel.item_call(item, "SecondaryActivate", "(ii)", 10, 10)
            self.panel.item_call(item, "ContextMenu", "(ii)", 10, 10)
            self.panel.item_call(item, "Scroll", "(is)", 120, "vertical")
            self.assertTrue(d.window_viewable())
            self.assertNotIn("tray menu unhandled id=", d.log())

            self.panel.click(item, 5)
            d.wait_log("quit requested — stopping server, then exiting", timeout=10)
            self.assertEqual(d.app.wait(timeout=30), 0)
            self.assertFalse(studio_healthy())


class WatcherComingAndGoing(SniTest):
    def test_watcher_absent_at_start_then_appearing(self):
        with Desktop(tray=False, bus=True) as d:
            d.wait_log("---- Orvik Vask host panel start ----", timeout=30)
            wait_for("the window", d.window_viewable, timeout=20)
            self.close_and_expect_minimised(d)
            self.assertNotIn(SNI_LINE, d.log())

            watcher = self.watcher()
            self.item_of(d, watcher)
            d.wait_log(SNI_LINE, timeout=20)
            self.close_and_expect_hidden(d)
            d.app.send_signal(signal.SIGTERM)
            self.assertEqual(d.app.wait(timeout=30), 0)

    def test_watcher_leaving_falls_back_to_the_xembed_area(self):
        watchers = []
        with Desktop(tray=True, bus=True,
                     before_program=lambda _: watchers.append(self.watcher())) as d:
            item = self.item_of(d, watchers[0])
            d.wait_log(SNI_LINE, timeout=20)
            # Never two icons: the notification area stays empty meanwhile.
            time.sleep(1)
            self.assertIsNone(d.tray_icon())

            watchers[0].stop()
            wait_for("the XEmbed icon to dock", d.tray_icon, timeout=20)
            d.wait_log(XEMBED_LINE, timeout=10)
            lines = d.log().splitlines()
            self.assertEqual([l for l in lines if l.startswith("tray icon ")],
                             [SNI_LINE, NONE_LINE, XEMBED_LINE])
            self.close_and_expect_hidden(d)
            d.click_tray(1)
            wait_for("the window to come back", d.window_viewable, timeout=20)

            # A watcher that comes back takes over again, and the XEmbed icon goes.
            watcher = self.watcher()
            self.assertEqual(self.item_of(d, watcher), item)
            wait_for("the XEmbed icon to leave", lambda: d.tray_icon() is None, timeout=20)
            d.app.send_signal(signal.SIGTERM)
            self.assertEqual(d.app.wait(timeout=30), 0)
            # The XEmbed icon made late, then hidden and shown again.
            self.assertNoCritical(d)

    def test_watcher_leaving_with_no_other_tray_brings_a_hidden_window_back(self):
        watcher = self.watcher()
        with Desktop(tray=False, bus=True) as d:
            self.item_of(d, watcher)
            d.wait_log(SNI_LINE, timeout=20)
            self.close_and_expect_hidden(d)

            watcher.stop()
            d.wait_log(NONE_LINE, timeout=10)
            d.wait_log(RESCUE_LINE, timeout=20)
            wait_for("the window to be back", d.window_viewable, timeout=20)
            self.close_and_expect_minimised(d)
            d.app.send_signal(signal.SIGTERM)
            self.assertEqual(d.app.wait(timeout=30), 0)

    def test_watcher_without_a_host_shows_nothing_until_one_registers(self):
        watcher = self.watcher(host=False)
        with Desktop(tray=False, bus=True) as d:
            self.item_of(d, watcher)
            wait_for("the window", d.window_viewable, timeout=20)
            time.sleep(1)
            self.close_and_expect_minimised(d)
            self.assertNotIn(SNI_LINE, d.log())

            watcher.set_host(True)
            d.wait_log(SNI_LINE, timeout=20)
            self.close_and_expect_hidden(d)
            watcher.set_host(False)
            d.wait_log(NONE_LINE, timeout=20)
            d.wait_log(RESCUE_LINE, timeout=20)
            d.app.send_signal(signal.SIGTERM)
            self.assertEqual(d.app.wait(timeout=30), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
