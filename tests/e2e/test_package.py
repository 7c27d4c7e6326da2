"""The Debian package: what it holds, and that the program it installs finds
its own runtime.zip and brings the studio up."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from desktop import (Desktop, DesktopTest, descendants, process_name, studio_healthy,
                     wait_for)

BUILD = os.environ.get("OV_E2E_BUILD_DIR", "")

EXPECTED = [
    "./usr/bin/orvik-vask",
    "./usr/lib/orvik-vask/page-modules/liborvik-vask-page.so",
    "./usr/share/orvik-vask/runtime.zip",
    "./usr/share/applications/app.orvik.vask.test.desktop",
    "./usr/share/icons/hicolor/16x16/apps/app.orvik.vask.test.png",
    "./usr/share/icons/hicolor/48x48/apps/app.orvik.vask.test.png",
    "./usr/share/icons/hicolor/512x512/apps/app.orvik.vask.test.png",
    "./usr/share/icons/hicolor/scalable/apps/app.orvik.vask.test.svg",
]


def maps_of(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return f.read()
    except OSError:
        return ""


class DebianPackage(DesktopTest):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ov-deb-")
        subprocess.run(["cpack", "-G", "DEB", "--config",
                        os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.work],
                       check=True, capture_output=True, timeout=300)
        debs = glob.glob(os.path.join(cls.work, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_contents_and_control(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True,
                                 text=True).stdout
        paths = {line.split()[-1] for line in listing.splitlines()}
        for path in EXPECTED:
            self.assertIn(path, paths)
        field = lambda name: subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True,
                                            capture_output=True, text=True).stdout.strip()
        self.assertEqual(field("Package"), "orvik-vask")
        self.assertEqual(field("Version"), "1.0.0")
        depends = field("Depends")
        self.assertIn("libwebkit2gtk-4.1-0", depends)
        self.assertIn("libdbusmenu-glib4", depends)
        # The demo runtime's interpreter is a link into the system's python3,
        # which brings the studio's FastAPI and uvicorn.
        for package in ("python3 (>= 3.", "python3 (<< 3.", "python3-fastapi", "python3-uvicorn"):
            self.assertIn(package, depends)
        with open(os.path.join(self.root, "usr/share/applications/app.orvik.vask.test.desktop")) as f:
            entry = f.read()
        self.assertIn("Exec=orvik-vask\n", entry)
        self.assertIn("Icon=app.orvik.vask.test\n", entry)
        self.assertIn("StartupWMClass=app.orvik.vask.test\n", entry)

    def test_installed_program_finds_its_runtime(self):
        program = os.path.join(self.root, "usr/bin/orvik-vask")
        archive = os.path.join(self.root, "usr/share/orvik-vask/runtime.zip")
        with Desktop(program=program) as d:
            d.wait_log("---- start_server ----", timeout=60)
            wait_for("the installed runtime.zip to be unpacked",
                     lambda: any(line.startswith(f"extracting {archive} → ")
                                 for line in d.log().splitlines()), timeout=60)
            wait_for("the demo studio to answer", studio_healthy, timeout=90)
            # The page process loaded the installed module, not one of the build's.
            module = os.path.join(self.root, "usr/lib/orvik-vask/page-modules/"
                                  "liborvik-vask-page.so")
            self.assertTrue(any(module in maps_of(p) for p in descendants(d.app.pid)
                                if process_name(p) == "WebKitWebProces"))
            d.app.send_signal(signal.SIGTERM)
            self.assertEqual(d.app.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
