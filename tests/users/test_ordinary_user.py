"""The studio started and stopped by an ordinary user: the server runs as that
user, and a quit leaves nothing of it behind."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from users import User, port_open, processes_of, require_root, staged_programs, wait_for  # noqa: E402


class OrdinaryUserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        cls.programs = staged_programs()

    def setUp(self):
        self.user = User("ov-user-a")
        self.addCleanup(self.user.cleanup)

    def test_start_serve_and_quit_as_an_ordinary_user(self):
        h = self.user.harness(self.programs)
        self.addCleanup(h.stop)
        self.assertIsNone(h.invoke("start_server"))
        wait_for(lambda: h.invoke("get_panel_state")["healthy"], 120, step=0.5,
                 what=f"a healthy server\n{h.log()}")
        server = processes_of(h.user_data, but=(h.proc.pid,))
        self.assertTrue(server)
        for pid in server:
            self.assertEqual(os.stat(f"/proc/{pid}").st_uid, self.user.uid)
        h.tray_menu("quit")
        self.assertEqual(h.wait_exit(30), 0)
        self.assertFalse(port_open())
        self.assertEqual(processes_of(h.user_data), [])


if __name__ == "__main__":
    unittest.main()
