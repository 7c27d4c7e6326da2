"""Drives orvik-vask-harness over loopback HTTP: start it, call commands, read
events and the tray, and stop it. Shared by the harness tests."""

import json
import os
import signal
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


# Only the demo studio answers this; a fixture server of another test on this
# machine answers health checks too.
DEMO_ONLY_PATH = "/api/settings"


def health_ok(path="/api/health", timeout=0.5):
    """True when the server on 8787 answers `path` with 200."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:8787" + path, timeout=timeout) as res:
            return res.status == 200
    except (OSError, ValueError):
        return False


def processes_of(user_data, but=()):
    """Ids of live processes whose environment names this user data folder."""
    needle = ("ORVIK_VASK_USER_DATA=" + user_data).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid() or int(pid) in but:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    with open(f"/proc/{pid}/stat") as s:
                        if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                            found.append(int(pid))
        except OSError:
            pass
    return found


def memory_kib(pid):
    """(Rss, Pss) of a process in KiB, from /proc/{pid}/smaps_rollup."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Pss"):
                values[name] = int(rest.split()[0])
    return values["Rss"], values["Pss"]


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

    def __init__(self, binary, resource_dir, env=None, user_data=None, launcher=(),
                 host_path=lambda p: p, stderr_dir=None, stdin=None):
        """`launcher` runs the binary (Wine for a Windows one, setpriv for
        another user); `host_path` turns a path of this machine into the
        binary's own form. A None value in `env` removes that variable; the
        harness's standard error goes to `stderr_dir`, else the data folder;
        `stdin` is its input (a terminal, say), else the test's own."""
        self.user_data = user_data or tempfile.mkdtemp(prefix="ov-harness-")
        full_env = dict(os.environ)
        full_env.update({
            "ORVIK_VASK_USER_DATA": host_path(self.user_data),
            "ORVIK_VASK_DEMO_SETUP_SECONDS": "4",
        })
        for key in ("ORVIK_VASK_RUNTIME", "ORVIK_VASK_HOME", "ORVIK_VASK_EXTERNAL"):
            full_env.pop(key, None)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        # Standard error goes to a file: a pipe nobody reads would stall the
        # harness once it filled up during a long run.
        self.stderr_path = os.path.join(stderr_dir or self.user_data, "harness-stderr.txt")
        with open(self.stderr_path, "w") as stderr:
            self.proc = subprocess.Popen(
                [*launcher, binary, "--port", "0"], cwd=resource_dir, env=full_env,
                stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, text=True)
        first = self.proc.stdout.readline().strip()
        if not first.startswith("http://127.0.0.1:"):
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"harness did not start: {first!r} {self.stderr()}")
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

    def tray(self, timeout=30):
        return self._request("GET", "/tray", timeout=timeout)

    def tray_menu(self, item, timeout=30):
        return self._request("POST", f"/tray/menu/{item}", {}, timeout)

    def click(self, button):
        return self._request("POST", f"/tray/click/{button}", {})

    def close_window(self):
        return self._request("POST", "/window/close", {})

    def request_exit(self, timeout=5):
        """The shell's exit request (POST /exit); does not wait for the exit."""
        return self._request("POST", "/exit", {}, timeout)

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

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        """SIGKILL, as when the host crashes or is ended from a task manager."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        """Ends the harness the way a user's quit does, and waits for it."""
        if self.proc.poll() is None:
            try:
                self.request_exit()
            except Exception:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
