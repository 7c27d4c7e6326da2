"""Two users at once on one port: the second user's host finds the first user's
studio on 8787 and leaves it alone. It is not attached to, asked anything or
stopped, the second user's token never reaches it, and the second user's quit
does not wait for a port it may not free."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from users import User, require_root, staged_programs  # noqa: E402  (puts harness on the path)
from harness import CommandError, health_ok, port_open, processes_of, wait_for  # noqa: E402

HELD = "Port 8787 is held by another user's program (user ov-user-a), so the local engine " \
       "cannot start."
HELD_STATUS = "Port 8787 is held by another user's program — the local engine cannot start."


def settled(h, key):
    """The panel state once `key` (starting, configuring, stopping) is over."""
    return wait_for(lambda: (lambda s: s if not s[key] else None)(h.invoke("get_panel_state")),
                    60, step=0.2, what=f"{key} to end\n{h.log()}")


class TwoUsersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        cls.programs = staged_programs()

    def setUp(self):
        self.a = User("ov-user-a")
        self.b = User("ov-user-b")
        self.addCleanup(self.a.cleanup)
        self.addCleanup(self.b.cleanup)

    def saved_token(self, h):
        return json.loads(h.file("settings.json")).get("hf_token")

    def test_the_second_users_host_leaves_the_first_users_studio_alone(self):
        a = self.a.harness(self.programs)
        self.addCleanup(a.stop)
        self.assertIsNone(a.invoke("start_server"))
        wait_for(lambda: a.invoke("get_panel_state")["healthy"], 120, step=0.5,
                 what=f"A's server healthy\n{a.log()}")
        a.invoke("configure_first_run", modelId="small-music", hfToken="hf_aliceOwnToken")
        self.assertIsNone(settled(a, "configuring")["lastError"])
        self.assertEqual(self.saved_token(a), "hf_aliceOwnToken")
        a_server = processes_of(a.user_data, but=(a.proc.pid,))
        self.assertTrue(a_server)

        b = self.b.harness(self.programs)
        self.addCleanup(b.stop)
        # The start fails at once, saying whose program holds the port.
        self.assertIsNone(b.invoke("start_server"))
        state = settled(b, "starting")
        self.assertTrue(state["lastError"].startswith(HELD), state["lastError"])
        self.assertFalse(state["healthy"])
        self.assertFalse(state["running"])
        self.assertIn(HELD_STATUS, [e["payload"] for e in b.events()
                                    if e["event"] == "backend-status"])

        # The welcome flow's token never reaches A's studio.
        self.assertIsNone(b.invoke("configure_first_run", modelId="medium",
                                   hfToken="hf_bobsOwnToken"))
        self.assertTrue(settled(b, "configuring")["lastError"].startswith(HELD))
        with self.assertRaises(CommandError) as refused:
            b.invoke("fetch_setup_status")
        self.assertTrue(refused.exception.text.startswith(
            "GET /api/setup: not sent, port 8787 is held by another user's program"))
        self.assertEqual(self.saved_token(a), "hf_aliceOwnToken")
        self.assertEqual(self.saved_token(b), "hf_bobsOwnToken")

        # B's quit does not wait on A's port, and leaves A's studio running.
        b.tray_menu("quit")
        self.assertEqual(b.wait_exit(30), 0)
        log = b.log()
        self.assertEqual(log.count(HELD_STATUS), 1, log)
        self.assertIn(" — left alone by force_stop_engine", log)
        self.assertNotIn("WARNING: port 8787 still accepting", log)
        self.assertNotIn("still running after", log)
        for line in ("attaching", "reclaiming port", "POST http://127.0.0.1:8787"):
            self.assertNotIn(line, log)
        self.assertTrue(health_ok())
        self.assertEqual(sorted(processes_of(a.user_data, but=(a.proc.pid,))), sorted(a_server))

        # A's own host still stops and starts its studio as before.
        a.invoke("stop_server")
        wait_for(lambda: a.invoke("get_panel_state")["statusMessage"] == "Server stopped.", 30,
                 what=f"A's stop\n{a.log()}")
        self.assertFalse(port_open())
        a.invoke("start_server")
        wait_for(lambda: a.invoke("get_panel_state")["healthy"], 120, step=0.5,
                 what=f"A's server healthy again\n{a.log()}")
        a.tray_menu("quit")
        self.assertEqual(a.wait_exit(30), 0)
        self.assertFalse(port_open())
        self.assertEqual(processes_of(a.user_data), [])


if __name__ == "__main__":
    unittest.main()
