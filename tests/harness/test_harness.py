"""The host core through orvik-vask-harness, against the demo studio and small
fixture servers on loopback. Every test uses port 8787 (one CTest lock)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import CommandError, Harness, port_open, processes_of, wait_for  # noqa: E402

BINARY = os.environ["OV_HARNESS"]
RESOURCES = os.path.dirname(BINARY)  # runtime.zip sits beside the program in the build tree


FOREIGN_SERVER = textwrap.dedent("""
    import http.server, sys
    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"status": "ok"}' if sys.argv[1] == "healthy" else b"no"
            self.send_response(200 if sys.argv[1] == "healthy" else 503)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *a):
            pass
    http.server.HTTPServer(("127.0.0.1", 8787), H).serve_forever()
""")


class HarnessTest(unittest.TestCase):
    def setUp(self):
        wait_for(lambda: not port_open(), 15, what="port 8787 to be free before the test")
        self.harness = None
        self.extra = []

    def tearDown(self):
        if self.harness:
            self.harness.stop()
        for p in self.extra:
            if p.poll() is None:
                p.kill()
            p.wait()

    def start(self, **kw):
        self.harness = Harness(BINARY, RESOURCES, **kw)
        return self.harness

    def foreign(self, mode):
        p = subprocess.Popen([sys.executable, "-c", FOREIGN_SERVER, mode])
        self.extra.append(p)
        wait_for(port_open, 10, what="the fixture server")
        return p

    def state(self):
        return self.harness.invoke("get_panel_state")

    def test_scripted_first_run_end_to_end(self):
        h = self.start()
        hw = h.invoke("probe_hardware", timeout=10)
        self.assertIn(hw["recommendedModelId"], ("small-music", "medium"))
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
        status = wait_for(lambda: (lambda st: st if st.get("model_ready") else None)(
            h.invoke("fetch_setup_status")), 60, step=0.5, what="model_ready")
        self.assertTrue(status["model_ready"])
        self.assertIsNone(h.invoke("complete_welcome", modelId="small-music"))
        self.assertEqual(h.file("host.json"),
                         '{\n  "welcomeCompleted": true,\n  "modelId": "small-music"\n}')
        settings = json.loads(h.file("settings.json"))
        self.assertEqual(settings["model_id"], "small-music")
        self.assertEqual(settings["hf_token"], "hf_demo")
        self.assertEqual(settings["model_choice_source"], "user")
        self.assertTrue(h.file("settings.json").endswith("}\n"))
        self.assertEqual(h.tray()["toggle"], "Stop server")  # the start worker relabelled it
        self.assertTrue(processes_of(h.user_data, but=(h.proc.pid,)))

        h.tray_menu("quit")
        self.assertEqual(h.wait_exit(30), 0)
        self.assertFalse(port_open())
        self.assertEqual(processes_of(h.user_data), [])
        log = h.log()
        for line in ("---- start_server ----", "quit requested — stopping server, then exiting",
                     "quit cleanup finished — calling app.exit(0)",
                     "RunEvent::Exit — ensuring studio server is stopped"):
            self.assertIn(line + "\n", log)
        self.assertNotIn("hf_demo", log)

    def test_attaches_to_a_healthy_foreign_server_without_launching(self):
        self.foreign("healthy")
        h = self.start()
        h.invoke("start_server")
        s = self.state()
        self.assertEqual((s["statusMessage"], s["healthy"], s["running"], s["lastError"]),
                         ("Server ready.", True, True, None))
        self.assertNotIn("---- backend process output ----", h.log())

    def test_second_start_and_stop_are_refused_while_running(self):
        h = self.start()
        h.invoke("start_server")
        h.invoke("start_server")
        s = self.state()
        self.assertTrue(s["running"] and s["starting"] and not s["healthy"], s)
        wait_for(lambda: not self.state()["starting"], 120, what="the start worker")
        h.invoke("stop_server")
        h.invoke("stop_server")
        wait_for(lambda: not self.state()["stopping"], 60, what="the stop worker")
        s = self.state()
        self.assertEqual((s["statusMessage"], s["running"], s["lastError"]),
                         ("Server stopped.", False, None))
        log = h.log()
        self.assertEqual(log.count("start_server: already in progress\n"), 1)
        self.assertEqual(log.count("stop_server: already in progress\n"), 1)
        self.assertEqual(processes_of(h.user_data, but=(h.proc.pid,)), [])

    def test_access_urls_are_cached_and_bad_calls_refused(self):
        bin_dir = tempfile.mkdtemp(prefix="ov-bin-")
        count = os.path.join(bin_dir, "count")
        fake = os.path.join(bin_dir, "tailscale")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\necho run >> '{count}'\necho 100.64.0.1\n")
        os.chmod(fake, 0o755)
        h = self.start(env={"PATH": bin_dir + ":" + os.environ["PATH"]})
        first = h.invoke("list_access_urls")
        self.assertEqual(first[0], {"label": "This PC", "url": "http://127.0.0.1:8787/"})
        self.assertEqual(first[-1], {"label": "Tailscale", "url": "http://100.64.0.1:8787/"})
        self.assertEqual(h.invoke("list_access_urls"), first)
        with open(count) as f:
            self.assertEqual(f.read(), "run\n")

        with self.assertRaises(CommandError) as e:
            h.invoke("open_in_browser", url="/etc/passwd")
        self.assertEqual(e.exception.status, 400)
        self.assertTrue(e.exception.text.startswith("open browser: "), e.exception.text)
        with self.assertRaises(CommandError) as e:
            h.invoke("save_locale")
        self.assertEqual(e.exception.status, 400)
        with self.assertRaises(CommandError) as e:
            h.invoke("format_disk")
        self.assertEqual(e.exception.status, 404)
        h.invoke("save_locale", locale="JA")
        self.assertEqual(json.loads(h.file("settings.json")), {"locale": "ja"})

    def test_window_close_hides_and_tray_brings_it_back(self):
        h = self.start()
        self.assertEqual(h.tray(), {"toggle": "Start server", "windowVisible": True})
        self.assertEqual(h.close_window(), {"cancelled": True})
        self.assertFalse(h.tray()["windowVisible"])
        h.click("left")
        self.assertTrue(h.tray()["windowVisible"])
        h.tray_menu("bogus")
        self.assertIn("window close → hide to tray (server kept running)\n", h.log())
        self.assertIn("tray menu unhandled id=bogus\n", h.log())
        log = h.log()
        self.assertTrue(log.startswith("---- Orvik Vask host panel start ----\nexe: "), log)
        self.assertIn("welcome_completed=false model=None\n", log)

    def test_damaged_files_leave_the_panel_working_and_the_studio_settings_kept(self):
        bom_host = "\ufeff" + '{"welcomeCompleted": true, "modelId": "medium"}'
        good_host = '{"welcomeCompleted": true, "modelId": "medium"}'
        cases = [
            # (name, host.json, settings.json, saved setup read before any write)
            ("corrupt settings", good_host, '{"hf_token": "hf_kept", "studio": {"volume": 3',
             {"welcomeCompleted": True, "modelId": "medium", "hasToken": False,
              "hfToken": None, "locale": None}),
            ("host.json with a byte-order mark", bom_host, '{"locale": "ja", "studio": 1}\n',
             {"welcomeCompleted": False, "modelId": None, "hasToken": False,
              "hfToken": None, "locale": "ja"}),
            ("settings holding an array", good_host, '["hf_kept", {"locale": "ja"}]',
             {"welcomeCompleted": True, "modelId": "medium", "hasToken": False,
              "hfToken": None, "locale": None}),
        ]
        for name, host, settings, before in cases:
            with self.subTest(name):
                user_data = tempfile.mkdtemp(prefix="ov-damaged-")
                self.addCleanup(shutil.rmtree, user_data, True)
                with open(os.path.join(user_data, "host.json"), "w", encoding="utf-8") as f:
                    f.write(host)
                with open(os.path.join(user_data, "settings.json"), "w", encoding="utf-8") as f:
                    f.write(settings)
                h = self.start(user_data=user_data)
                s = self.state()
                self.assertEqual((s["welcomeCompleted"], s["modelId"], s["lastError"]),
                                 (before["welcomeCompleted"], before["modelId"], None))
                self.assertEqual(h.invoke("get_saved_setup"), before)

                self.assertIsNone(h.invoke("save_locale", locale="en"))
                self.assertIsNone(h.invoke("configure_first_run", modelId="small-music",
                                           hfToken="hf_new"))
                self.assertTrue(self.state()["configuring"])
                self.assertIsNone(h.invoke("complete_welcome", modelId="small-music"))
                self.assertEqual(h.invoke("get_saved_setup"),
                                 {"welcomeCompleted": True, "modelId": "small-music",
                                  "hasToken": True, "hfToken": "hf_new", "locale": "en"})
                self.assertEqual(h.file("host.json"), '{\n  "welcomeCompleted": true,\n'
                                 '  "modelId": "small-music"\n}')
                current = json.loads(h.file("settings.json"))
                self.assertEqual((current["locale"], current["model_id"], current["hf_token"]),
                                 ("en", "small-music", "hf_new"))
                copies = [n for n in os.listdir(user_data) if n.startswith("settings.json.corrupt-")]
                if settings.startswith("{\"locale"):
                    # A sound object is merged into, its other keys kept.
                    self.assertEqual(current["studio"], 1)
                    self.assertEqual(copies, [])
                else:
                    # What the studio wrote survives, byte for byte, beside the new file.
                    self.assertEqual(len(copies), 1, copies)
                    self.assertEqual(h.file(copies[0]), settings)
                    self.assertEqual(os.stat(os.path.join(user_data, copies[0])).st_mode & 0o777,
                                     0o600)
                    self.assertIn("settings.json is not a JSON object; kept a copy as "
                                  + os.path.join(user_data, copies[0]) + "\n", h.log())
                self.assertNotIn("hf_kept", h.log())
                self.assertNotIn("hf_new", h.log())
                h.stop()
                self.harness = None


if __name__ == "__main__":
    unittest.main()
