"""The studio run by an ordinary user where the system refuses the PID and
user namespaces (as container seccomp profiles and locked-down distributions
do), forced here by a seccomp filter around the harness: the host's log names
the guard and the refusal, and nothing of the server outlives a stop, a quit
or a SIGKILL of the host. Without the filter the log names the namespaces."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from users import BINARY, User, require_root, staged_programs  # noqa: E402
from harness import Harness, port_open, processes_of, wait_for  # noqa: E402

NO_NAMESPACES = os.environ.get("OV_NO_NAMESPACES", "")

GUARD_LINE = ("containment: the server runs below a guard process; the system refused "
              "a new user namespace: Operation not permitted (os error 1)")
NAMESPACE_LINE = "containment: the server runs in user, PID and mount namespaces of its own"


class FallbackContainmentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        cls.programs = staged_programs()
        cls.filter = shutil.copy2(NO_NAMESPACES, cls.programs)
        os.chmod(cls.filter, 0o755)

    def setUp(self):
        self.user = User("ov-user-guard")
        self.addCleanup(self.user.cleanup)
        self.runs = 0

    def harness(self, refused):
        """The harness as the user, under the filter when `refused`, with a
        data folder of its own for each run."""
        self.runs += 1
        user_data = os.path.join(self.user.home, f"data-{self.runs}")
        self.user.run(["mkdir", "-p", user_data], check=True)
        launcher = self.user.launcher() + ([self.filter] if refused else [])
        h = Harness(os.path.join(self.programs, os.path.basename(BINARY)), self.programs,
                    env=self.user.env(), user_data=user_data, launcher=launcher,
                    stderr_dir=self.user.scratch)
        self.addCleanup(h.stop)
        return h

    def start(self, h):
        """Starts the demo studio; the ids of its processes."""
        self.assertIsNone(h.invoke("start_server"))
        wait_for(lambda: h.invoke("get_panel_state")["healthy"], 120, step=0.5,
                 what=f"a healthy server\n{h.log()}")
        server = processes_of(h.user_data, but=(h.proc.pid,))
        self.assertTrue(server)
        return server

    def containment_lines(self, h):
        return [line for line in h.log().splitlines() if line.startswith("containment: ")]

    def test_the_log_names_the_design_and_the_refusal(self):
        for refused, line in ((True, GUARD_LINE), (False, NAMESPACE_LINE)):
            with self.subTest(refused=refused):
                h = self.harness(refused)
                self.start(h)
                self.assertEqual(self.containment_lines(h), [line], h.log())
                h.tray_menu("quit")
                self.assertEqual(h.wait_exit(30), 0)

    def test_nothing_of_the_server_outlives_the_host_or_a_stop(self):
        for end in ("sigkill", "stop", "quit"):
            with self.subTest(end=end):
                h = self.harness(refused=True)
                self.start(h)
                self.assertEqual(self.containment_lines(h), [GUARD_LINE])
                if end == "sigkill":
                    h.kill()
                elif end == "stop":
                    self.assertIsNone(h.invoke("stop_server"))
                    wait_for(lambda: not h.invoke("get_panel_state")["stopping"], 60,
                             what="the stop to finish")
                else:
                    h.tray_menu("quit")
                    self.assertEqual(h.wait_exit(30), 0)
                # The guard ends the tree once it sees the host go: wait for that.
                wait_for(lambda: processes_of(h.user_data, but=(h.proc.pid,)) == [], 30,
                         what=f"the server's processes to end after {end}")
                self.assertFalse(port_open())


if __name__ == "__main__":
    unittest.main()
