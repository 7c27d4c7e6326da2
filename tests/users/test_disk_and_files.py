"""An ordinary user's data folder: a disk that fills up while the studio is
unpacked (with a terminal on the host's input), the modes of the folder and of
the files the host writes there, and the folder under a shared temporary folder
that someone else made first."""

import os
import pty
import select
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from users import User, require_root, staged_programs  # noqa: E402  (puts harness on the path)
from harness import health_ok, port_open, wait_for  # noqa: E402

# Room the log and the files of a start need; the demo studio needs more than
# this, one page per file at least.
ROOM_LEFT = 24 * 1024


def mode(path):
    return os.lstat(path).st_mode & 0o7777


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def terminal_output(master):
    """What the host's children wrote to the terminal so far."""
    out = b""
    while select.select([master], [], [], 0)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out.decode(errors="replace")


class DiskAndFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        cls.programs = staged_programs()

    def setUp(self):
        self.user = User("ov-user-d")
        self.addCleanup(self.user.cleanup)

    def panel(self, h):
        return h.invoke("get_panel_state")

    def start_fails(self, h):
        """Starts the server and waits for the start to give up; its error."""
        self.assertIsNone(h.invoke("start_server"))

        def ended():
            state = self.panel(h)
            return not state["starting"] and state["lastError"]
        wait_for(ended, 120, step=0.3, what=f"the start's error\n{h.log()}")
        return self.panel(h)["lastError"]

    def start_runs(self, h):
        self.assertIsNone(h.invoke("start_server"))
        wait_for(lambda: self.panel(h)["healthy"], 120, step=0.5,
                 what=f"a healthy server\n{self.panel(h)}\n{h.log()}")

    def test_a_full_disk_fails_the_unpack_with_its_cause_and_leaves_no_half_runtime(self):
        data = self.user.mkdir("small-disk", 0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o",
                        f"size=512k,uid={self.user.uid},gid={self.user.gid},mode=0700",
                        "tmpfs", data], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", data])
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        h = self.user.harness(self.programs, user_data=data, stdin=slave)
        os.close(slave)
        self.addCleanup(h.stop)
        ballast = os.path.join(data, "ballast")
        with open(ballast, "wb") as f:
            f.write(b"\0" * (free_bytes(data) - ROOM_LEFT))

        error = self.start_fails(h)
        self.assertIn("could not extract ", error)
        self.assertIn("no space left on the disk", error)
        self.assertNotIn("Reinstall", error)
        self.assertFalse(os.path.exists(os.path.join(data, "runtime")))
        self.assertFalse(os.path.exists(os.path.join(data, "runtime.unpacking")))
        self.assertFalse(port_open())
        self.assertNotIn("Continue?", terminal_output(master))
        # The host is still there and answers.
        self.assertEqual(self.panel(h)["healthy"], False)

        os.remove(ballast)
        self.start_runs(h)
        self.assertTrue(os.path.isfile(os.path.join(data, "runtime", "run_server.py")))
        h.tray_menu("quit")
        self.assertEqual(h.wait_exit(30), 0)
        self.assertFalse(port_open())

    def test_the_data_folder_and_the_files_in_it_are_the_users_alone(self):
        default = os.path.join(self.user.home, ".local", "share", "OrvikVask")
        h = self.user.harness(self.programs, user_data=default,
                              env={"ORVIK_VASK_USER_DATA": None})
        self.addCleanup(h.stop)
        self.start_runs(h)
        self.assertIsNone(h.invoke("complete_welcome", modelId="small-music"))
        expected = {
            "": 0o700,
            "host.json": 0o600,
            "logs": 0o700,
            "logs/backend.log": 0o600,
            "runtime": 0o700,
        }
        for name, want in expected.items():
            self.assertEqual(oct(mode(os.path.join(default, name))), oct(want), name)
        other = User("ov-user-e")
        self.addCleanup(other.cleanup)
        for name in ("host.json", "logs/backend.log"):
            seen = other.run(["cat", os.path.join(default, name)], capture_output=True)
            self.assertNotEqual(seen.returncode, 0, name)
        h.tray_menu("quit")
        self.assertEqual(h.wait_exit(30), 0)

    def test_an_earlier_versions_open_data_folder_is_closed(self):
        default = os.path.join(self.user.home, ".local", "share", "OrvikVask")
        self.user.run(["mkdir", "-p", "-m", "0755", default], check=True)
        h = self.user.harness(self.programs, user_data=default,
                              env={"ORVIK_VASK_USER_DATA": None})
        self.addCleanup(h.stop)
        wait_for(lambda: mode(default) == 0o700, 30, what="the folder narrowed at start-up")
        h.request_exit()
        self.assertEqual(h.wait_exit(30), 0)

    def shared_tmp(self):
        return self.user.mkdir("shared-tmp", 0o1777, owner=(0, 0))

    def test_without_home_the_folder_in_the_temporary_folder_carries_the_user_id(self):
        tmp = self.shared_tmp()
        folder = os.path.join(tmp, f"orvik-vask-{self.user.uid}")
        h = self.user.harness(self.programs, user_data=folder,
                              env={"ORVIK_VASK_USER_DATA": None, "HOME": None, "TMPDIR": tmp})
        self.addCleanup(h.stop)
        self.start_runs(h)
        self.assertEqual(os.stat(folder).st_uid, self.user.uid)
        self.assertEqual(oct(mode(folder)), oct(0o700))
        h.tray_menu("quit")
        self.assertEqual(h.wait_exit(30), 0)

    def test_a_folder_another_user_made_in_the_temporary_folder_is_refused(self):
        tmp = self.shared_tmp()
        folder = os.path.join(tmp, f"orvik-vask-{self.user.uid}")
        other = User("ov-user-e")
        self.addCleanup(other.cleanup)
        os.mkdir(folder)
        os.chown(folder, other.uid, other.gid)
        os.chmod(folder, 0o777)
        h = self.user.harness(self.programs, user_data=folder,
                              env={"ORVIK_VASK_USER_DATA": None, "HOME": None, "TMPDIR": tmp})
        self.addCleanup(h.stop)
        refused = (f"data folder {folder} belongs to another user — set HOME or "
                   "ORVIK_VASK_USER_DATA to a folder of your own")
        self.assertEqual(self.panel(h)["lastError"], refused)
        self.assertEqual(self.start_fails(h), refused)
        self.assertFalse(os.path.exists(os.path.join(folder, "runtime")))
        self.assertFalse(port_open())
        self.assertFalse(health_ok())
        h.request_exit()
        self.assertEqual(h.wait_exit(30), 0)


# The first host of a user, as a later launch sees it: the lock held and the
# show request answered on the socket beside it.
FIRST_HOST = r"""
import fcntl, os, socket, sys
folder, name = sys.argv[1], "app.orvik.vask.test"
lock = os.open(os.path.join(folder, name + ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
server = socket.socket(socket.AF_UNIX)
server.bind(os.path.join(folder, name + ".sock"))
server.listen(1)
print("holding", flush=True)
peer, _ = server.accept()
if peer.recv(16) == b"show\n":
    peer.sendall(b"ok\n")
    print("asked to show", flush=True)
"""


class ForeignRuntimeFolderTest(unittest.TestCase):
    """After `su` without a login, XDG_RUNTIME_DIR is another user's folder:
    the desktop program keeps its lock in the data folder instead, where a
    second launch finds the first."""

    @classmethod
    def setUpClass(cls):
        require_root()
        cls.programs = staged_programs()
        desktop = os.path.join(os.path.dirname(os.environ["OV_HARNESS"]), "orvik-vask")
        cls.desktop = shutil.copy2(desktop, cls.programs)
        os.chmod(cls.desktop, 0o755)

    def test_a_second_launch_finds_the_first_beside_a_foreign_runtime_folder(self):
        user = User("ov-user-d")
        self.addCleanup(user.cleanup)
        other = User("ov-user-e")
        self.addCleanup(other.cleanup)
        cases = {
            "another user's": user.mkdir("run-other", 0o700, owner=(other.uid, other.gid)),
            "open to everyone": user.mkdir("run-open", 0o777, owner=(0, 0)),
        }
        for what, runtime_dir in cases.items():
            with self.subTest(what):
                data = user.mkdir(f"data-{os.path.basename(runtime_dir)}", 0o700)
                env = {"XDG_RUNTIME_DIR": runtime_dir, "ORVIK_VASK_USER_DATA": data,
                       "DISPLAY": "", "WAYLAND_DISPLAY": ""}
                full = dict(os.environ)
                full.update(user.env())
                full.update(env)
                first = subprocess.Popen([*user.launcher(), sys.executable, "-c", FIRST_HOST, data],
                                         env=full, stdout=subprocess.PIPE, text=True)
                self.addCleanup(first.stdout.close)
                self.addCleanup(first.wait)
                self.addCleanup(first.kill)
                self.assertEqual(first.stdout.readline().strip(), "holding")
                second = user.run([self.desktop], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertEqual(first.stdout.readline().strip(), "asked to show")
                self.assertEqual(os.listdir(runtime_dir), [])
                with open(os.path.join(data, "logs", "backend.log"), encoding="utf-8") as f:
                    self.assertIn("Orvik Vask is already running — asked it to show its window",
                                  f.read())


if __name__ == "__main__":
    unittest.main()
