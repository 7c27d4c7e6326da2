"""The program as a native Wayland client under a headless weston, with and
without a StatusNotifier tray. Runs under dbus-run-session. Weston's headless
backend has no seat, so keyboard focus cannot be observed here; the window's
place in weston's scene graph can."""

import signal

from desktop import Desktop, wait_for
from test_sni import CLOSE_LINE, MINIMISE_LINE, SNI_LINE, SniTest

# Headless weston has no seat: GTK and WebKit's page process ask for the
# keyboard of a seat that no real session lacks.
NO_SEAT = ("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed",)


class NativeWayland(SniTest):
    def test_tray_close_activate_and_quit(self):
        watcher = self.watcher()
        with Desktop(wayland=True, bus=True, a11y=True) as d:
            wait_for("the window in weston's scene graph", d.wayland_window_shown, timeout=60)
            self.assertNotIn("DISPLAY", d.env(), "nothing but Wayland to talk to")
            item = self.item_of(d, watcher)
            d.wait_log(SNI_LINE, timeout=20)

            self.close_and_expect_hidden(d)
            # A host hands over an activation token before the click, so the
            # compositor lets the window come forward.
            self.panel.item_call(item, "ProvideXdgActivationToken", "(s)", "ov-e2e-token")
            self.panel.item_call(item, "Activate", "(ii)", 0, 0)
            wait_for("Activate to map the window again", d.wayland_window_shown, timeout=20)

            self.close_and_expect_hidden(d)
            self.panel.click(item, 3)  # Open UI
            wait_for("Open UI to map the window again", d.wayland_window_shown, timeout=20)

            self.panel.click(item, 5)  # Quit
            d.wait_log("quit requested — stopping server, then exiting", timeout=10)
            self.assertEqual(d.app.wait(timeout=30), 0)
            self.assertNoCritical(d, unless=NO_SEAT)

    def test_no_tray_close_minimises(self):
        with Desktop(wayland=True, bus=True, a11y=True) as d:
            wait_for("the window in weston's scene graph", d.wayland_window_shown, timeout=60)
            d.request_close()
            d.wait_log(CLOSE_LINE, timeout=20)
            d.wait_log(MINIMISE_LINE, timeout=10)
            # Weston's shell moves a minimised window out of every shown layer.
            wait_for("the window to be minimised", lambda: not d.wayland_window_shown(),
                     timeout=20)
            self.assertIsNone(d.app.poll(), "the program keeps running")
            d.app.send_signal(signal.SIGTERM)
            self.assertEqual(d.app.wait(timeout=30), 0)
            self.assertNoCritical(d, unless=NO_SEAT)


if __name__ == "__main__":
    import unittest
    unittest.main()
