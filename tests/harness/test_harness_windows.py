"""The host core as a Windows program: orvik-vask-harness.exe under Wine, with
studio_fixture.exe as the runtime's python\\python.exe (Wine cannot supervise a
Linux server started from a Windows program). Every test uses port 8787 (one
CTest lock); the Wine server and these tests share one network namespace."""

import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, port_open, wait_for  # noqa: E402

BINARY = os.environ["OV_HARNESS"]
WINE_RUN = os.environ["OV_WINE_RUN"]
FIXTURE = os.environ["OV_STUDIO_FIXTURE"]
TEST_CHILD = os.environ["OV_TEST_CHILD"]
CRASH_CODE = -1073741819  # 0xC0000005, an access violation


def windows_path(path):
    """A path of this machine as Wine's programs see it (the root is drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def runtime_processes(root):
    """Ids of live Wine processes whose program lies in the runtime `root`."""
    needle = windows_path(root).lower().encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().lower().replace(b"/", b"\\")
            with open(f"/proc/{pid}/stat") as s:
                zombie = s.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if needle in cmdline and not zombie:
            found.append(int(pid))
    return found


def order(path, timeout=5):
    """A POST to the fixture's control routes on 8787; its answer does not matter."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", 8787, timeout=timeout)
        conn.request("POST", path, body=b"")
        conn.getresponse().read()
    except (OSError, http.client.HTTPException):
        pass  # a crash or an exit ends the connection


FOREIGN_SERVER = textwrap.dedent("""
    import http.server
    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"status": "ok"}'
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *a):
            pass
    http.server.HTTPServer(("127.0.0.1", 8787), H).serve_forever()
""")


class WindowsHarnessTest(unittest.TestCase):
    def setUp(self):
        wait_for(lambda: not port_open(), 30, what="port 8787 to be free before the test")
        self.harness = None
        self.extra = []
        self.runtime = tempfile.mkdtemp(prefix="ov-win-runtime-")
        self.addCleanup(shutil.rmtree, self.runtime, True)
        os.makedirs(os.path.join(self.runtime, "python"))
        shutil.copy(FIXTURE, os.path.join(self.runtime, "python", "python.exe"))
        for name, text in (("run_server.py", "# the fixture is the interpreter\n"),
                           ("launch.cmd", "@echo off\r\n")):
            with open(os.path.join(self.runtime, name), "w") as f:
                f.write(text)

    def tearDown(self):
        if self.harness:
            self.harness.stop()
        for p in self.extra:
            if p.poll() is None:
                p.kill()
            p.wait()
        wait_for(lambda: not runtime_processes(self.runtime), 10,
                 what="the fixture server to end")

    def start(self, **kw):
        env = {"ORVIK_VASK_RUNTIME": windows_path(self.runtime)}
        env.update(kw.pop("env", {}))
        self.harness = Harness(BINARY, os.path.dirname(BINARY), env=env, launcher=(WINE_RUN,),
                               host_path=windows_path, **kw)
        return self.harness

    def state(self):
        return self.harness.invoke("get_panel_state")

    def wait_healthy(self, timeout=90):
        wait_for(lambda: self.state()["healthy"], timeout, step=0.3, what="a healthy server")

    def test_first_run_end_to_end(self):
        h = self.start()
        hw = h.invoke("probe_hardware", timeout=15)
        self.assertEqual(hw["summary"], "nvidia-smi not found — no NVIDIA CUDA GPU detected.")
        self.assertIsInstance(hw["vramTotalMb"], int)  # GlobalMemoryStatusEx
        self.assertEqual(h.invoke("get_saved_setup"),
                         {"welcomeCompleted": False, "modelId": None, "hasToken": False,
                          "hfToken": None, "locale": None})
        self.assertIsNone(h.invoke("start_server"))
        healthy_in_a_row = 0
        deadline = time.monotonic() + 120
        while healthy_in_a_row < 3:
            self.assertLess(time.monotonic(), deadline, h.log())
            s = self.state()
            self.assertIsNone(s["lastError"], h.log())
            healthy_in_a_row = healthy_in_a_row + 1 if s["healthy"] else 0
            time.sleep(0.5)
        self.assertIsNone(h.invoke("configure_first_run", modelId="small-music", hfToken="hf_demo"))
        wait_for(lambda: not self.state()["configuring"], 60, what="the configuration to end")
        self.assertIsNone(self.state()["lastError"], h.log())
        self.assertTrue(h.invoke("fetch_setup_status")["model_ready"])
        self.assertIsNone(h.invoke("complete_welcome", modelId="small-music"))
        self.assertEqual(h.file("host.json"),
                         '{\n  "welcomeCompleted": true,\n  "modelId": "small-music"\n}')
        self.assertIn('"hf_token": "hf_demo"', h.file("settings.json"))
        self.assertEqual(h.tray()["toggle"], "Stop server")
        log = h.log()
        branded = windows_path(os.path.join(self.runtime, "python", "OrvikVaskServer.exe"))
        self.assertIn("created branded engine exe " + branded + "\n", log)
        self.assertIn("engine icon applied from ", log)
        self.assertTrue(runtime_processes(self.runtime))

        h.tray_menu("quit")
        self.assertEqual(h.wait_exit(60), 0)
        self.assertFalse(port_open())
        self.assertEqual(runtime_processes(self.runtime), [])
        log = h.log()
        for line in ("quit requested — stopping server, then exiting",
                     "quit cleanup finished — calling app.exit(0)",
                     "RunEvent::Exit — ensuring studio server is stopped"):
            self.assertIn(line + "\n", log)
        self.assertNotIn("hf_demo", log)

    def test_attaches_to_a_healthy_foreign_server_without_launching(self):
        p = subprocess.Popen([sys.executable, "-c", FOREIGN_SERVER])
        self.extra.append(p)
        wait_for(port_open, 10, what="the foreign server")
        h = self.start()
        h.invoke("start_server")
        wait_for(lambda: not self.state()["starting"], 30, what="the start worker")
        s = self.state()
        self.assertEqual((s["statusMessage"], s["healthy"], s["lastError"]),
                         ("Server ready.", True, None))
        self.assertNotIn("---- backend process output ----", h.log())

    def test_start_and_stop(self):
        h = self.start()
        h.invoke("start_server")
        self.wait_healthy()
        self.assertTrue(self.state()["running"])
        h.invoke("stop_server")
        wait_for(lambda: not self.state()["stopping"], 60, what="the stop worker")
        s = self.state()
        self.assertEqual((s["statusMessage"], s["running"], s["lastError"]),
                         ("Server stopped.", False, None), h.log())
        self.assertFalse(port_open())
        wait_for(lambda: not runtime_processes(self.runtime), 30, what="the server to end")

    def test_a_crash_is_restarted_within_the_budget(self):
        h = self.start()
        h.invoke("start_server")
        self.wait_healthy()
        for n in range(1, 4):
            order("/fixture/crash")
            wait_for(lambda: h.log().count("backend crashed unexpectedly — auto-relaunching "
                                           "studio server\n") == n, 60, what=f"restart {n}")
            self.wait_healthy()
        self.assertIn(f"backend process exited code={CRASH_CODE}\n", h.log())
        order("/fixture/crash")
        text = (f"Studio server crashed repeatedly (code {CRASH_CODE}). Toggle the server On to "
                "try again, or use Small Music / shorter tracks.")
        wait_for(lambda: self.state()["lastError"] == text, 60, what="the budget to run out")
        time.sleep(3)  # no further restart comes
        self.assertEqual(h.log().count("backend crashed unexpectedly"), 3)
        self.assertFalse(port_open())

    def test_exit_code_75_is_a_clean_restart(self):
        h = self.start()
        h.invoke("start_server")
        self.wait_healthy()
        order("/fixture/exit/75")
        wait_for(lambda: "backend requested clean restart — relaunching\n" in h.log(), 60,
                 what="the clean restart")
        self.wait_healthy()
        self.assertIn("backend process exited code=75\n", h.log())
        self.assertIsNone(self.state()["lastError"])

    def test_panel_state_and_tray_follow_the_server(self):
        h = self.start()
        self.assertEqual(h.tray(), {"toggle": "Start server", "windowVisible": True})
        self.assertEqual(h.close_window(), {"cancelled": True})
        self.assertFalse(h.tray()["windowVisible"])
        h.click("left")
        self.assertTrue(h.tray()["windowVisible"])
        h.tray_menu("toggle_server")
        self.wait_healthy()
        wait_for(lambda: h.tray()["toggle"] == "Stop server", 10, what="the tray relabel")
        s = self.state()
        self.assertTrue(s["running"] and s["healthy"], s)
        self.assertEqual(h.invoke("list_access_urls")[0],
                         {"label": "This PC", "url": "http://127.0.0.1:8787/"})
        h.tray_menu("toggle_server")
        wait_for(lambda: not port_open(), 60, what="the tray's stop")
        wait_for(lambda: h.tray()["toggle"] == "Start server", 10, what="the tray relabel")

    def test_log_off_is_the_shells_exit_request(self):
        h = self.start()
        h.invoke("start_server")
        self.wait_healthy()
        sender = subprocess.run([WINE_RUN, TEST_CHILD, "endsession", "OrvikVaskSessionWatch"],
                                timeout=90)
        self.assertEqual(sender.returncode, 0, h.log())
        self.assertEqual(h.wait_exit(60), 0)
        self.assertIn("RunEvent::Exit — ensuring studio server is stopped\n", h.log())
        self.assertFalse(port_open())

    def test_sigkill_of_the_host_leaves_nothing_behind(self):
        h = self.start()
        h.invoke("start_server")
        self.wait_healthy()
        self.assertTrue(runtime_processes(self.runtime))
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        start = time.monotonic()
        wait_for(lambda: not runtime_processes(self.runtime) and not port_open(), 2, step=0.05,
                 what="the server's tree to end with the host")
        self.assertLess(time.monotonic() - start, 2.5)
        h.proc.stdout.close()
        self.harness = None


if __name__ == "__main__":
    unittest.main()
