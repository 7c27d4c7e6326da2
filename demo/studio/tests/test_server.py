"""The demo studio as the host sees it: a process speaking HTTP on HOST:PORT."""

import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = os.path.join(ROOT, "python", "bin", "python3")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Studio:
    """A running demo studio with its standard output collected line by line."""

    def __init__(self, user_data, **env):
        self.port = free_port()
        environment = dict(os.environ, HOST="127.0.0.1", PORT=str(self.port),
                           ORVIK_VASK_USER_DATA=user_data, PYTHONDONTWRITEBYTECODE="1",
                           ORVIK_VASK_DEMO_SETUP_SECONDS="3")
        environment.update(env)
        self.proc = subprocess.Popen([PYTHON, "run_server.py"], cwd=ROOT, env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for(lambda: self.lines, "start line")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, condition, what, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            if self.proc.poll() is not None and not condition():
                break
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; output: {self.lines}")

    def request(self, method, path, body=None, raw=None, headers=None, with_headers=False):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        headers = {"Content-Type": "application/json", **(headers or {})}
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                answer = r.status, r.read().decode(), r.headers
        except urllib.error.HTTPError as e:
            answer = e.code, e.read().decode(), e.headers
        return answer if with_headers else answer[:2]

    def json(self, method, path, body=None, raw=None):
        status, text = self.request(method, path, body, raw)
        return status, json.loads(text)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=5)
        self.proc.stdout.close()


class DemoStudioTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.settings = os.path.join(self.dir.name, "settings.json")
        self.studios = []

    def tearDown(self):
        for studio in self.studios:
            studio.stop()
        self.dir.cleanup()

    def start(self, **env):
        studio = Studio(self.dir.name, **env)
        self.studios.append(studio)
        return studio

    def saved(self):
        with open(self.settings, encoding="utf-8") as f:
            return json.load(f)

    def test_first_run_walks_to_ready_and_persists_the_choices(self):
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"studio_own": {"x": 1}, "model_choice_source": "user"}, f)
        s = self.start()
        self.assertIn(f"listening on 127.0.0.1:{s.port}", s.lines[0])
        status, health = s.json("GET", "/api/health")
        self.assertEqual((status, health["status"], health["model_ready"]), (200, "ok", False))

        s.wait_for(lambda: s.json("GET", "/api/setup")[1]["setup_phase"] == "token", "token wait")
        self.assertEqual(s.json("POST", "/api/setup/model", {"model_id": "medium"})[0], 200)
        self.assertEqual(s.json("POST", "/api/setup/token", {"hf_token": "hf_demo123"})[0], 200)
        self.assertEqual(s.json("PUT", "/api/settings", {"locale": "ja"})[0], 200)
        phases = set()

        def ready():
            setup = s.json("GET", "/api/setup")[1]
            phases.add(setup["setup_phase"])
            return setup["model_ready"]

        s.wait_for(ready, "model ready")
        self.assertTrue(s.json("GET", "/api/health")[1]["model_ready"])
        self.assertTrue({"download", "ready"} <= phases, phases)
        self.assertEqual(self.saved(), {"hf_token": "hf_demo123", "locale": "ja",
                                         "model_choice_source": "user", "model_id": "medium",
                                         "studio_own": {"x": 1}})

    def test_bad_requests_are_refused_with_a_reason_and_change_nothing(self):
        s = self.start()
        cases = [
            ("POST", "/api/setup/model", None, b"not json", 400),
            ("POST", "/api/setup/model", ["medium"], None, 400),
            ("POST", "/api/setup/model", {"model_id": 3}, None, 400),
            ("POST", "/api/setup/model", {"model_id": "large"}, None, 422),
            ("POST", "/api/setup/token", {}, None, 400),
            ("POST", "/api/setup/token", {"hf_token": "HF_upper"}, None, 400),
            ("PUT", "/api/settings", {"locale": "de"}, None, 400),
            ("PUT", "/api/settings", {"locale": "en", "theme": "dark"}, None, 400),
            ("POST", "/api/setup/token", None, b"\xff\xfe", 400),
            ("GET", "/api/nothing", None, None, 404),
        ]
        for method, path, body, raw, code in cases:
            status, answer = s.json(method, path, body, raw)
            self.assertEqual(status, code, (path, body, raw))
            if code != 404:
                self.assertTrue(answer["detail"], (path, body))
        self.assertFalse(os.path.exists(self.settings))

    def test_output_has_a_line_per_change_never_the_token_and_none_per_poll(self):
        s = self.start(ORVIK_VASK_DEMO_SETUP_SECONDS="1000")
        s.wait_for(lambda: any(l.startswith("setup: runtime") for l in s.lines), "phase line")
        before = len(s.lines)
        for _ in range(5):
            s.request("GET", "/api/health")
            s.request("GET", "/api/setup")
        s.request("GET", "/")
        time.sleep(0.6)
        self.assertEqual(len(s.lines), before, s.lines)
        s.json("POST", "/api/setup/token", {"hf_token": "hf_SECRETVALUE"})
        s.json("PUT", "/api/settings", {"locale": "en"})
        s.wait_for(lambda: len(s.lines) >= before + 2, "change lines")
        self.assertEqual(s.lines[before:], ["setup: Hugging Face token saved",
                                            "settings: locale=en"])
        self.assertFalse(any("SECRETVALUE" in l for l in s.lines))

    def test_odd_settings_files_do_not_stop_the_studio(self):
        for content in ('{"model_id": ["medium"], "hf_token": 5, "locale": {}}', "[]", "{oops"):
            with open(self.settings, "w", encoding="utf-8") as f:
                f.write(content)
            s = self.start()
            status, setup = s.json("GET", "/api/setup")
            self.assertEqual((status, setup["model_id"], setup["has_token"]), (200, None, False))
            self.assertEqual(s.json("GET", "/api/settings")[1], {"locale": None})
            s.stop()

    def test_only_the_panel_may_update_the_settings_from_another_origin(self):
        s = self.start()
        allowed = "Access-Control-Allow-Origin"
        for origin, code in (("http://127.0.0.1:43123", 204), ("orvik://panel", 204),
                             ("http://127.0.0.1.example.com:80", 403),
                             ("http://192.0.2.1:8787", 403), ("null", 403)):
            status, _, headers = s.request(
                "OPTIONS", "/api/settings", headers={
                    "Origin": origin, "Access-Control-Request-Method": "PUT",
                    "Access-Control-Request-Headers": "content-type"}, with_headers=True)
            self.assertEqual(status, code, origin)
            self.assertEqual(headers.get(allowed), origin if code == 204 else None, origin)
            if code == 204:
                self.assertIn("PUT", headers["Access-Control-Allow-Methods"])
        status, _, headers = s.request("PUT", "/api/settings", {"locale": "ja"},
                                       headers={"Origin": "http://127.0.0.1:43123"},
                                       with_headers=True)
        self.assertEqual((status, headers.get(allowed)), (200, "http://127.0.0.1:43123"))
        status, _, headers = s.request("GET", "/api/setup",
                                       headers={"Origin": "http://127.0.0.1:43123"},
                                       with_headers=True)
        self.assertEqual((status, headers.get(allowed)), (200, None))
        self.assertEqual(s.request("OPTIONS", "/api/setup", headers={"Origin": "orvik://panel"})[0],
                         404)

    def test_page_says_it_is_the_demo_and_escapes_what_it_shows(self):
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"model_id": "<script>alert(1)</script>"}, f)
        s = self.start()
        status, page = s.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("Orvik Vask demo studio", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        self.assertNotIn("<script>", page)

    def test_restart_request_exits_with_75_after_answering(self):
        s = self.start()
        status, answer = s.json("POST", "/api/demo/restart")
        self.assertEqual((status, answer["exit_code"]), (202, 75))
        self.assertEqual(s.proc.wait(timeout=10), 75)

    def test_environment_can_ask_for_a_restart(self):
        s = self.start(ORVIK_VASK_DEMO_EXIT_AFTER="0.5")
        self.assertEqual(s.proc.wait(timeout=10), 75)
        s.reader.join(timeout=5)
        self.assertIn("demo: exiting with code 75 to ask the host for a restart", s.lines)

    def test_environment_can_make_the_model_load_fail(self):
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"model_id": "small-music", "hf_token": "hf_saved"}, f)
        reason = "CUDA out of memory while moving weights to the GPU (demo)"
        s = self.start(ORVIK_VASK_DEMO_SETUP_SECONDS="1", ORVIK_VASK_DEMO_LOAD_FAILURE=reason)
        s.wait_for(lambda: s.json("GET", "/api/setup")[1]["setup_phase"] == "failed", "failure")
        setup = s.json("GET", "/api/setup")[1]
        self.assertEqual((setup["setup_label"], setup["setup_detail"], setup["model_ready"]),
                         ("Model load failed", reason, False))
        self.assertEqual(s.json("GET", "/api/health")[1], {"status": "ok", "model_ready": False})
        s.wait_for(lambda: "setup: failed — Model load failed" in s.lines, "failure line")
        self.assertIn("Model load failed — failed", s.request("GET", "/")[1])


if __name__ == "__main__":
    unittest.main()
