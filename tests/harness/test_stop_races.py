"""A stop while a start still unpacks the runtime, from the panel and from the
tray: the start is cancelled at once, the panel shows the stop's outcome,
nothing of the start is left running, and the next start unpacks the runtime
again (its unpack was cut short) and brings the studio up."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (DEMO_ONLY_PATH, Harness, health_ok, port_open, processes_of,  # noqa: E402
                     wait_for)

BINARY = os.environ["OV_HARNESS"]
RESOURCES = os.path.dirname(BINARY)
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# A stop kills the unpack tool's tree; this is how long the kernel may take.
GONE_WITHIN = 2.0
STOP_BOUND = 20.0
CANCELLED = "start cancelled by a stop — nothing left running\n"


class StopRacesTest(unittest.TestCase):
    def setUp(self):
        wait_for(lambda: not port_open(), 15, what="port 8787 to be free before the test")
        self.bin_dir = tempfile.mkdtemp(prefix="ov-stop-bin-")
        self.started = os.path.join(self.bin_dir, "started")
        # The system interpreter first on PATH: a version-manager shim is slow to start.
        os.symlink(PYTHON, os.path.join(self.bin_dir, "python3"))
        # Unpacks everything, then hangs before the host can mark the runtime
        # current: its files are all there, yet the unpack never finished.
        self.unzip = os.path.join(self.bin_dir, "unzip")
        with open(self.unzip, "w") as f:
            f.write(f"#!/bin/sh\n/usr/bin/unzip \"$@\" || exit 1\ntouch '{self.started}'\n"
                    "exec sleep 61.5\n")
        os.chmod(self.unzip, 0o755)
        self.h = Harness(BINARY, RESOURCES, env={
            "ORVIK_VASK_DEMO_SETUP_SECONDS": "1",
            "PATH": self.bin_dir + ":" + os.environ["PATH"],
        })

    def tearDown(self):
        self.h.stop()
        shutil.rmtree(self.bin_dir, ignore_errors=True)

    def state(self):
        return self.h.invoke("get_panel_state")

    def children(self):
        return processes_of(self.h.user_data, but=(self.h.proc.pid,))

    def stop_during_the_unpack(self, stop, final_status):
        h = self.h
        h.invoke("start_server")
        wait_for(lambda: os.path.exists(self.started), 60, what="the unpack tool\n" + h.log())
        state = self.state()
        self.assertTrue(state["starting"] and state["running"], state)
        self.assertTrue(state["statusMessage"].startswith("Unpacking local engine (~"), state)

        stop()
        wait_for(lambda: not self.state()["starting"] and not self.state()["stopping"],
                 STOP_BOUND, what="the stop and the end of the start\n" + h.log())
        wait_for(lambda: self.state()["statusMessage"] == final_status, STOP_BOUND,
                 what=f"the status {final_status!r}")
        state = self.state()
        self.assertEqual((state["running"], state["lastError"]), (False, None), state)
        wait_for(lambda: not self.children(), GONE_WITHIN, step=0.05,
                 what="no process of the start to remain")
        log = h.log()
        self.assertIn("cancelling the start in progress\n", log)
        self.assertIn("extract via unzip cancelled by a stop\n", log)
        self.assertIn(CANCELLED, log)
        # The search ends there: no other runtime is looked for, none launched.
        for absent in ("Local engine unpacked.", "runtime.zip extract skipped", "probe runtime: ",
                       "Checking bundled Python", "start_server worker failed"):
            self.assertNotIn(absent, log)
        self.assertFalse(port_open())
        # The cut-short unpack left nothing that could pass for a runtime.
        for folder in ("runtime", "runtime.unpacking"):
            self.assertFalse(os.path.exists(os.path.join(h.user_data, folder)), folder)

        # A start right after is accepted; the cut-short unpack is done again.
        os.remove(self.unzip)
        before = len(h.log())
        h.invoke("start_server")
        wait_for(lambda: health_ok(DEMO_ONLY_PATH) and not self.state()["starting"], 60,
                 what="the studio after the new start\n" + h.log())
        self.assertIsNone(self.state()["lastError"])
        log = h.log()[before:]
        self.assertNotIn("start_server: already in progress", log)
        self.assertIn("extracting ", log)
        self.assertIn("extract via unzip ok\n", log)
        h.invoke("stop_server")
        wait_for(lambda: self.state()["statusMessage"] == "Server stopped.", STOP_BOUND,
                 what="the final stop")
        self.assertEqual(self.children(), [])

    def test_panel_stop_while_unpacking(self):
        self.stop_during_the_unpack(lambda: self.h.invoke("stop_server"), "Server stopped.")

    def test_tray_stop_while_unpacking(self):
        def tray_stop():
            # The toggle offers the stop while the start is under way.
            self.h.click("right")
            self.assertEqual(self.h.tray()["toggle"], "Stop server")
            self.h.tray_menu("toggle_server")
            wait_for(lambda: self.h.tray()["toggle"] == "Start server", STOP_BOUND,
                     what="the tray's stop")

        self.stop_during_the_unpack(tray_stop, "Stopping studio server…")


if __name__ == "__main__":
    unittest.main()
