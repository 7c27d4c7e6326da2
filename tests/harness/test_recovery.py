"""The host killed with SIGKILL while it unpacks the runtime, while it checks the
runtime's interpreter and while the server runs: nothing of the killed run may
outlive it by more than two seconds, and the next start recovers (unpacking
again when the earlier unpack was cut short, reusing a complete runtime) and
brings the server up and down cleanly."""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (DEMO_ONLY_PATH, Harness, health_ok, port_open, processes_of,  # noqa: E402
                     wait_for)

BINARY = os.environ["OV_HARNESS"]
RESOURCES = os.path.dirname(BINARY)
START_BANNER = "---- Orvik Vask host panel start ----"
# A contained tree dies with the host; this is how long the kernel and the
# guard may take to end all of it.
GONE_WITHIN = 2.0


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class RecoveryTest(unittest.TestCase):
    def setUp(self):
        wait_for(lambda: not port_open(), 15, what="port 8787 to be free before the test")
        self.user_data = tempfile.mkdtemp(prefix="ov-recovery-")
        self.bin_dir = tempfile.mkdtemp(prefix="ov-recovery-bin-")
        self.started = os.path.join(self.bin_dir, "started")
        self.harnesses = []

    def tearDown(self):
        for h in self.harnesses:
            h.stop()
        shutil.rmtree(self.bin_dir, ignore_errors=True)

    def start(self, **env):
        h = Harness(BINARY, RESOURCES, user_data=self.user_data,
                    env={"ORVIK_VASK_DEMO_SETUP_SECONDS": "1", **env})
        self.harnesses.append(h)
        return h

    def run_killed(self, until, **env):
        """Starts the server through a host with this test's environment, kills
        the host once `until` holds, and checks that its whole run ends with it."""
        h = self.start(**env)
        h.invoke("start_server")
        wait_for(until, 60, step=0.05, what="the moment to kill the host")
        self.assertTrue(processes_of(self.user_data, but=(h.proc.pid,)),
                        "the host's children before the kill")
        h.kill()
        killed = time.monotonic()
        left = []
        while time.monotonic() - killed < GONE_WITHIN:
            left = processes_of(self.user_data)
            if not left:
                break
            time.sleep(0.05)
        self.assertEqual(left, [], "processes of the killed run:\n" + "\n".join(
            open(f"/proc/{p}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
            for p in left if os.path.exists(f"/proc/{p}")) + "\n" + h.log())
        wait_for(lambda: not port_open(), GONE_WITHIN, step=0.05, what="the port to close")

    def recover(self):
        """A host with the ordinary environment starts the server and stops it;
        returns what it logged."""
        h = self.start()
        h.invoke("start_server")
        wait_for(lambda: health_ok(DEMO_ONLY_PATH) and not h.invoke("get_panel_state")["starting"],
                 60, what="the server to be ready\n" + h.log())
        self.assertIsNone(h.invoke("get_panel_state")["lastError"], h.log())
        h.invoke("stop_server")
        wait_for(lambda: not h.invoke("get_panel_state")["stopping"], 30, what="the stop")
        state = h.invoke("get_panel_state")
        self.assertEqual((state["statusMessage"], state["lastError"]), ("Server stopped.", None))
        self.assertEqual(processes_of(self.user_data, but=(h.proc.pid,)), [])
        self.assertFalse(port_open())
        h.stop()
        self.assertEqual(h.proc.returncode, 0)
        return h.log().rsplit(START_BANNER, 1)[1]

    def test_killed_while_unpacking_the_runtime(self):
        # Unpacks the interpreter entry and the start script, then hangs before
        # the studio's package: the folder looks like a runtime but is not whole.
        write_program(os.path.join(self.bin_dir, "unzip"), f"""#!/bin/sh
/usr/bin/unzip -q -o "$3" run_server.py launch.sh 'python/*' -d "$5" || exit 1
touch '{self.started}'
exec sleep 60
""")
        self.run_killed(lambda: os.path.exists(self.started),
                        PATH=self.bin_dir + ":" + os.environ["PATH"])
        runtime = os.path.join(self.user_data, "runtime")
        self.assertFalse(os.path.exists(os.path.join(runtime, "app")), "the unpack was cut short")

        log = self.recover()
        self.assertIn("extracting ", log)
        self.assertIn("extract via unzip ok\n", log)
        self.assertTrue(os.path.isfile(os.path.join(runtime, "app/backend/app/main.py")))

    def test_killed_during_the_interpreter_check(self):
        # The import check hangs: a studio package earlier on the import path
        # than the runtime's own stands in for a first import that takes long.
        package = os.path.join(self.bin_dir, "backend", "app")
        os.makedirs(package)
        for name in ("backend/__init__.py", "backend/app/__init__.py"):
            open(os.path.join(self.bin_dir, name), "w").close()
        with open(os.path.join(package, "main.py"), "w") as f:
            f.write(f"import time\nopen({self.started!r}, 'w').close()\ntime.sleep(60)\n")
        self.run_killed(lambda: os.path.exists(self.started), PYTHONPATH=self.bin_dir)
        log = self.recover()
        self.assertIn("using extracted runtime: ", log)
        self.assertNotIn("extracting ", log)
        self.assertIn("backend-import-ok", log)

    def test_killed_while_the_server_runs(self):
        self.run_killed(lambda: health_ok(DEMO_ONLY_PATH))
        log = self.recover()
        self.assertIn("using extracted runtime: ", log)
        self.assertNotIn("extracting ", log)


if __name__ == "__main__":
    unittest.main()
