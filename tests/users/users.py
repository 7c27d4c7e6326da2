"""Ordinary users of this machine for the user-level tests: each with its own
home, runtime folder and data folder, running the harness through setpriv.
Creating the users needs root, as CI runs; elsewhere the tests are skipped."""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import Harness, port_open, processes_of, wait_for  # noqa: E402,F401

BINARY = os.environ.get("OV_HARNESS", "")


def require_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("these tests create users and need root")


def ensure_user(name):
    """The account `name` (made once, kept on the machine): its passwd entry."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--no-create-home", "--user-group",
                        "--shell", "/usr/sbin/nologin", name], check=True)
        return pwd.getpwnam(name)


def staged_programs():
    """A copy of the harness and the demo runtime that every user can read:
    the build tree may sit in a folder only root can enter."""
    folder = tempfile.mkdtemp(prefix="ov-users-bin-")
    os.chmod(folder, 0o755)
    binary = shutil.copy2(BINARY, folder)
    shutil.copy2(os.path.join(os.path.dirname(BINARY), "runtime.zip"), folder)
    for path in (binary, os.path.join(folder, "runtime.zip")):
        os.chmod(path, 0o755 if path == binary else 0o644)
    return folder


class User:
    """One ordinary user with a scratch root of its own (removed by `cleanup`):
    `home` and `runtime_dir` are owner-only, as a login gives them."""

    def __init__(self, name):
        entry = ensure_user(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid
        self.root = tempfile.mkdtemp(prefix=f"ov-{name}-")
        os.chmod(self.root, 0o755)
        self.home = self.mkdir("home", 0o700)
        self.runtime_dir = self.mkdir("run", 0o700)
        self.scratch = self.mkdir("scratch", 0o755, owner=(0, 0))

    def mkdir(self, name, mode, owner=None):
        """A folder under this user's scratch root, the user's own unless
        `owner` (uid, gid) says otherwise."""
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        uid, gid = owner or (self.uid, self.gid)
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        return path

    def launcher(self):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", "--"]

    def env(self):
        return {"HOME": self.home, "USER": self.name, "LOGNAME": self.name,
                "XDG_RUNTIME_DIR": self.runtime_dir, "TMPDIR": self.mkdir("tmp", 0o700)}

    def run(self, argv, env=None, **kw):
        """Runs a command as this user (as subprocess.run)."""
        full = dict(os.environ)
        full.update(self.env())
        full.update(env or {})
        return subprocess.run([*self.launcher(), *argv], env=full, **kw)

    def harness(self, programs, env=None, user_data=None, stdin=None):
        """The harness from `programs` (see `staged_programs`) as this user.
        The data folder is `user_data`, else one in the user's home; `env` adds
        to or (with None values) removes from the user's environment; `stdin`
        is the harness's input."""
        if user_data is None:
            user_data = os.path.join(self.home, "data")
            self.run(["mkdir", "-p", user_data], check=True)
        full = self.env()
        full.update(env or {})
        return Harness(os.path.join(programs, os.path.basename(BINARY)), programs,
                       env=full, user_data=user_data, launcher=self.launcher(),
                       stderr_dir=self.scratch, stdin=stdin)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)
