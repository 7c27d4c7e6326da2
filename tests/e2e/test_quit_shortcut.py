"""Ctrl+Q in the main window quits as the tray menu's Quit does: the studio
server stopped, then the program ends with 0; with or without a notification
area, and whatever in the page has the focus."""

from desktop import Desktop, DesktopTest, alive, port_open, wait_for

SHORTCUT_LINE = "window: Ctrl+Q → quit"
QUIT_LINE = "quit requested — stopping server, then exiting"
QUIT_DONE_LINE = "quit cleanup finished — calling app.exit(0)"

# Points in the 520-pixel-wide window: an empty stretch of the host view; the
# welcome view's token field, the edge of its button, which lights up once the
# field holds text, and the page's margin beside that button.
EMPTY_PAGE = (260, 400)
TOKEN_FIELD = (260, 437)
CONTINUE_BUTTON = (60, 487)
MARGIN = (8, 487)


def pixel(d, win, point):
    x, y = win[1] + point[0], win[2] + point[1]
    out = d.x("import", "-display", d.display, "-window", "root", "-crop", f"1x1+{x}+{y}",
              "txt:-").stdout
    return out.splitlines()[-1].split()[-1] if out.strip() else None


def focus_page(d, win):
    d.click(win[1] + EMPTY_PAGE[0], win[2] + EMPTY_PAGE[1], 1)


def focus_token_field(d, win):
    """Types into the token field, and sees the page take the text."""
    def drawn_button():
        button = pixel(d, win, CONTINUE_BUTTON)
        return button if button and button != pixel(d, win, MARGIN) else None

    idle = wait_for("the welcome view's button", drawn_button, timeout=30)
    d.click(win[1] + TOKEN_FIELD[0], win[2] + TOKEN_FIELD[1], 1)
    d.x("xdotool", "type", "--delay", "20", "hf_")
    wait_for("the page to take the typed text",
             lambda: pixel(d, win, CONTINUE_BUTTON) not in (None, idle), timeout=20)


class QuitShortcut(DesktopTest):
    def test_ctrl_q_stops_the_server_and_ends_the_program(self):
        cases = [
            # (what, notification area, saved setup: the page starts the studio, focus)
            ("no notification area", False, True, focus_page),
            ("XEmbed notification area", True, True, focus_page),
            # An editable field is where a web view is likeliest to keep a key.
            ("focus in a text field", False, False, focus_token_field),
        ]
        for what, tray, saved, focus in cases:
            with self.subTest(what), Desktop(tray=tray, welcome_completed=saved) as d:
                if tray:
                    wait_for("the tray icon to be embedded", d.tray_icon, timeout=30)
                if saved:
                    d.wait_started()
                    studio = wait_for("the studio process", d.studio_pids, timeout=20)
                else:
                    d.wait_log("---- Orvik Vask host panel start ----", timeout=30)
                    studio = []
                win = wait_for("the window", d.main_window, timeout=20)
                wait_for("the window to be shown", d.window_viewable, timeout=20)
                focus(d, win)

                d.x("xdotool", "key", "ctrl+q")
                code = d.app.wait(timeout=30)
                port_after = port_open()
                self.assertEqual(code, 0, d.output())
                self.assertFalse(port_after, "port 8787 still open when the program ended")
                self.assertFalse([p for p in studio if alive(p)], "a studio process outlived it")
                lines = d.log().splitlines()
                self.assertIn(SHORTCUT_LINE, lines)
                # The tray's Quit, once, though the key may have repeated.
                self.assertEqual(lines.count(QUIT_LINE), 1, "\n".join(lines[-30:]))
                self.assertIn(QUIT_DONE_LINE, lines)
                self.assertNoCritical(d)


if __name__ == "__main__":
    import unittest
    unittest.main()
