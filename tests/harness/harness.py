"""Drives orvik-vask-harness over loopback HTTP: start it, call commands, read
events and the tray, and stop it. Shared by the harness tests."""

import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def port_open(port=8787, timeout=0.3):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for(predicate, timeout, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class CommandError(Exception):
    def __init__(self, status, text):
        super().__init__(f"{status}: {text}")
        self.status = status
        self.text = text


class Harness:
    """One harness process with its own user data folder."""

    def __init__(self, binary, resource_dir, env=None, user_data=None):
        self.user_data = user_data or tempfile.mkdtemp(prefix="ov-harness-")
        full_env = dict(os.environ)
        full_env.update({
            "ORVIK_VASK_USER_DATA": self.user_data,
            "ORVIK_VASK_DEMO_SETUP_SECONDS": "4",
        })
        for key in ("ORVIK_VASK_RUNTIME", "ORVIK_VASK_HOME", "ORVIK_VASK_EXTERNAL"):
            full_env.pop(key, None)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [binary, "--port", "0"], cwd=resource_dir, env=full_env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if not first.startswith("http://127.0.0.1:"):
            self.proc.kill()
            raise AssertionError(f"harness did not start: {first!r} {self.proc.stderr.read()}")
        self.base = first.rstrip("/")

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return json.loads(res.read().decode() or "null")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read().decode() or "{}")
            raise CommandError(e.code, payload.get("error")) from None

    def invoke(self, command, timeout=30, **args):
        return self._request("POST", f"/invoke/{command}", args, timeout)

    def events(self):
        return self._request("GET", "/events")

    def tray(self):
        return self._request("GET", "/tray")

    def tray_menu(self, item):
        return self._request("POST", f"/tray/menu/{item}", {})

    def click(self, button):
        return self._request("POST", f"/tray/click/{button}", {})

    def close_window(self):
        return self._request("POST", "/window/close", {})

    def log(self):
        try:
            with open(os.path.join(self.user_data, "logs", "backend.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def file(self, name):
        with open(os.path.join(self.user_data, name), encoding="utf-8") as f:
            return f.read()

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        """Ends the harness the way a user's quit does, and waits for it."""
        if self.proc.poll() is None:
            try:
                self._request("POST", "/exit", {}, timeout=5)
            except Exception:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
