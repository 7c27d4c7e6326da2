"""The demo studio as the host sees it: a process speaking HTTP on HOST:PORT,
run from the packed runtime (OV_RUNTIME_ZIP, unpacked with its links) by the
runtime's own interpreter, a link into Debian's python3."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

RUNTIME_ZIP = os.environ.get("OV_RUNTIME_ZIP", "")
RUNTIME = None  # the unpacked runtime root, shared by every test of the module


def setUpModule():
    global RUNTIME
    if not RUNTIME_ZIP:
        raise unittest.SkipTest("OV_RUNTIME_ZIP must name the built runtime.zip (ctest sets it)")
    RUNTIME = tempfile.mkdtemp(prefix="ov-demo-runtime-")
    subprocess.run(["unzip", "-q", RUNTIME_ZIP, "-d", RUNTIME], check=True, timeout=60)


def tearDownModule():
    if RUNTIME:
        shutil.rmtree(RUNTIME, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The two ways the host starts a runtime: its entry script, or uvicorn's own
# command line when the runtime has none.
RUN_SERVER = ("run_server.py",)
UVICORN = ("-m", "uvicorn", "backend.app.main:app", "--host", "127.0.0.1", "--port", "{port}")


class Studio:
    """A running demo studio with its output (both streams) collected line by line."""

    def __init__(self, user_data, entry=RUN_SERVER, **env):
        self.port = free_port()
        environment = dict(os.environ, HOST="127.0.0.1", PORT=str(self.port),
                           ORVIK_VASK_USER_DATA=user_data, PYTHONDONTWRITEBYTECODE="1",
                           ORVIK_VASK_DEMO_SETUP_SECONDS="3")
        environment.update(env)
        python = os.path.join(RUNTIME, "python", "bin", "python3")
        args = [a.format(port=self.port) for a in entry]
        self.proc = subprocess.Popen([python, *args], cwd=RUNTIME, env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for(lambda: any("Uvicorn running on" in l for l in self.lines), "the server",
                      seconds=60)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def own_lines(self, start=0):
        """What the studio itself wrote, without uvicorn's lines."""
        return [l for l in self.lines[start:] if not l.startswith("INFO:")]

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

    def start(self, entry=RUN_SERVER, **env):
        studio = Studio(self.dir.name, entry, **env)
        self.studios.append(studio)
        return studio

    def saved(self):
        with open(self.settings, encoding="utf-8") as f:
            return json.load(f)

    def test_first_run_walks_to_ready_and_persists_the_choices(self):
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"studio_own": {"x": 1}, "model_choice_source": "user"}, f)
        s = self.start()
        self.assertIn(f"Uvicorn running on http://127.0.0.1:{s.port}", "\n".join(s.lines))
        self.assertIn("demo studio started (setup walk 3 s, settings: settings.json in "
                      "ORVIK_VASK_USER_DATA)", s.lines)
        status, health = s.json("GET", "/api/health")
        self.assertEqual((status, health["status"], health["model_ready"]), (200, "ok", False))

        s.wait_for(lambda: s.json("GET", "/api/setup")[1]["setup_phase"] == "token", "token wait")
        self.assertEqual(s.json("POST", "/api/setup/model", {"model_id": "medium"})[0], 200)
        self.assertEqual(s.json("POST", "/api/setup/token", {"hf_token": " hf_demo123\n"})[0], 200)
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

    def test_bad_requests_are_refused_the_fastapi_way_and_change_nothing(self):
        s = self.start()
        cases = [
            ("POST", "/api/setup/model", None, b"not json", 422),
            ("POST", "/api/setup/model", ["medium"], None, 422),
            ("POST", "/api/setup/model", {"model_id": 3}, None, 422),
            ("POST", "/api/setup/model", {"model_id": "large"}, None, 422),
            ("POST", "/api/setup/token", {}, None, 422),
            ("POST", "/api/setup/token", {"hf_token": "HF_upper"}, None, 422),
            ("PUT", "/api/settings", {"locale": "de"}, None, 422),
            ("PUT", "/api/settings", {"locale": "en", "theme": "dark"}, None, 422),
            ("POST", "/api/setup/token", None, b"\xff\xfe", 422),
            ("POST", "/api/setup/token", {"hf_token": "hf_" + "a" * 70000}, None, 413),
            ("GET", "/api/nothing", None, None, 404),
        ]
        for method, path, body, raw, code in cases:
            status, answer = s.json(method, path, body, raw)
            self.assertEqual(status, code, (path, body, raw))
            self.assertTrue(answer["detail"], (path, body))
            if code == 422:
                self.assertEqual(answer["detail"][0]["loc"][0], "body", answer)
        self.assertFalse(os.path.exists(self.settings))

    def test_a_refused_token_is_echoed_in_the_answer_as_fastapi_does(self):
        # The host must expect its token back in a refusal: newer FastAPI
        # writes the submitted value as "input" of each error.
        s = self.start()
        cases = [
            ({"hf_token": "HF_notours"}, "value_error.str.regex", "HF_notours"),
            ({"hf_token": "hf_with space"}, "value_error.str.regex", "hf_with space"),
            ({"hf_token": "hf_"}, "value_error.str.regex", "hf_"),
            ({"hf_token": 12}, "type_error.str", 12),
            ({"token": "hf_misnamed"}, "value_error.missing", {"token": "hf_misnamed"}),
        ]
        for body, kind, echoed in cases:
            status, answer = s.json("POST", "/api/setup/token", body)
            self.assertEqual(status, 422, body)
            (error,) = answer["detail"]
            self.assertEqual((error["loc"], error["type"], error["input"]),
                             (["body", "hf_token"], kind, echoed), answer)
            self.assertTrue(error["msg"], answer)
        # A body cut short comes back whole, as the decoder's document.
        status, answer = s.json("POST", "/api/setup/token", raw=b'{"hf_token": "hf_cut')
        self.assertEqual(status, 422)
        self.assertEqual(answer["detail"][0]["input"], '{"hf_token": "hf_cut')
        self.assertFalse(os.path.exists(self.settings))

    def test_output_has_a_line_per_change_never_the_token_and_none_per_poll(self):
        s = self.start(ORVIK_VASK_DEMO_SETUP_SECONDS="1000")
        s.wait_for(lambda: "setup: runtime — Installing Python runtime" in s.lines, "phase line")
        before = len(s.lines)
        for _ in range(5):
            s.request("GET", "/api/health")
            s.request("GET", "/api/setup")
            s.request("GET", "/api/settings")
        s.request("GET", "/")
        time.sleep(0.6)
        self.assertEqual(s.lines[before:], [])
        s.json("POST", "/api/setup/token", {"hf_token": "hf_REFUSED VALUE"})
        s.json("POST", "/api/setup/token", {"hf_token": "hf_SECRETVALUE"})
        s.json("PUT", "/api/settings", {"locale": "en"})
        s.wait_for(lambda: len(s.own_lines(before)) >= 2, "change lines")
        self.assertEqual(s.own_lines(before), ["setup: Hugging Face token saved",
                                               "settings: locale=en"])
        self.assertFalse(any("SECRETVALUE" in l or "REFUSED" in l for l in s.lines), s.lines)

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
                             ("https://panel.orvik-vask.example", 204),
                             ("https://panel.orvik-vask.example.evil.test", 403),
                             ("http://panel.orvik-vask.example", 403),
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
        status, _, headers = s.request("OPTIONS", "/api/setup", headers={"Origin": "orvik://panel"},
                                       with_headers=True)
        self.assertEqual((status, headers.get(allowed)), (405, None))

    def test_page_says_it_is_the_demo_and_escapes_what_it_shows(self):
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"model_id": "<script>alert(1)</script>"}, f)
        s = self.start()
        status, page = s.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("Orvik Vask demo studio", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        self.assertNotIn("<script>", page)

    def test_both_entry_points_serve_and_end_with_75_on_a_restart_request(self):
        for entry in (RUN_SERVER, UVICORN):
            with self.subTest(entry=entry[0]):
                s = self.start(entry)
                self.assertEqual(s.json("GET", "/api/health")[1],
                                 {"status": "ok", "model_ready": False})
                self.assertEqual(s.json("POST", "/api/setup/model", {"model_id": "medium"})[0],
                                 200)
                status, answer = s.json("POST", "/api/demo/restart")
                self.assertEqual((status, answer["exit_code"]), (202, 75))
                self.assertEqual(s.proc.wait(timeout=20), 75, s.lines)
                s.reader.join(timeout=5)
                self.assertIn("demo: restart requested; exiting with code 75", s.lines)
                self.assertEqual(self.saved()["model_id"], "medium")

    def test_environment_can_ask_for_a_restart(self):
        for entry in (RUN_SERVER, UVICORN):
            with self.subTest(entry=entry[0]):
                s = self.start(entry, ORVIK_VASK_DEMO_EXIT_AFTER="0.5")
                self.assertEqual(s.proc.wait(timeout=20), 75, s.lines)
                s.reader.join(timeout=5)
                self.assertIn("demo: exiting with code 75 to ask the host for a restart",
                              s.lines)

    def test_the_runtime_imports_the_studio_from_its_root_as_the_host_checks_it(self):
        # The host's import check runs with the runtime root as working
        # folder; the venv's interpreter must see app/ and Debian's packages.
        python = os.path.join(RUNTIME, "python", "bin", "python3")
        self.assertTrue(os.path.islink(python))
        probe = subprocess.run(
            [python, "-c", "import sys; print('prefix', sys.prefix); import backend.app.main; "
             "print('backend-import-ok')"],
            cwd=RUNTIME, capture_output=True, text=True, timeout=120,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertIn("prefix " + os.path.join(RUNTIME, "python") + "\n", probe.stdout)
        self.assertIn("backend-import-ok", probe.stdout)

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
