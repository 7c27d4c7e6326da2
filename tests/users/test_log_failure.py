"""A log the user cannot write: the host says so once on standard error and in
its status line, writes again once it can, and says it again when it fails
anew, never once per line."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from users import User, require_root, staged_programs  # noqa: E402  (puts harness on the path)
from harness import wait_for  # noqa: E402


class LogFailureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        cls.programs = staged_programs()

    def setUp(self):
        self.user = User("ov-user-log")
        self.addCleanup(self.user.cleanup)

    def test_an_unwritable_log_is_said_once_each_time_it_fails(self):
        data = self.user.mkdir("data", 0o700)
        logs = os.path.join(data, "logs")
        os.mkdir(logs)
        os.chmod(logs, 0o755)  # root's: the user cannot create backend.log in it
        log = os.path.join(logs, "backend.log")
        said = f"Cannot write the log {log}: Permission denied (os error 13)"

        h = self.user.harness(self.programs, user_data=data)
        self.addCleanup(h.stop)
        wait_for(lambda: h.invoke("get_panel_state")["statusMessage"] == said, 10,
                 what=f"the status line saying so\n{h.stderr()}")
        h.close_window()  # more host lines, not said again
        self.assertEqual(h.stderr().count("Cannot write the log"), 1, h.stderr())

        os.chown(logs, self.user.uid, self.user.gid)
        h.close_window()
        self.assertIn("window close → hide to tray", h.log())
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)

        os.chown(logs, 0, 0)
        os.chown(log, 0, 0)
        h.close_window()
        h.close_window()
        self.assertEqual(h.stderr().count(said), 2, h.stderr())


if __name__ == "__main__":
    unittest.main()
