"""The Windows installer under Wine: a silent per-user install, the installed
program finding its runtime.zip, and a silent uninstall that keeps the user
data. Uses the build's warm prefix, whose LOCALAPPDATA it installs into."""

import glob
import os
import shutil
import unittest

from desktop_windows import WineDesktop, wait_for

INSTALLER = os.environ.get("OV_INSTALLER", "")
PREFIX = os.environ.get("OV_WINE_PREFIX", "")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\app.orvik.vask.test"


class InstallerTest(unittest.TestCase):
    def setUp(self):
        if not INSTALLER or not PREFIX:
            self.fail("OV_INSTALLER and OV_WINE_PREFIX must name the installer and the prefix")
        profiles = [p for p in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*"))
                    if os.path.basename(p) != "Public"]
        self.assertEqual(len(profiles), 1, profiles)
        self.user_name = os.path.basename(profiles[0])
        local = os.path.join(profiles[0], "AppData", "Local")
        self.install_dir = os.path.join(local, "Programs", "Orvik Vask")
        self.user_data = os.path.join(local, "OrvikVask")
        self.shortcut = os.path.join(profiles[0], "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "Orvik Vask.lnk")
        for path in (self.install_dir, self.user_data):
            shutil.rmtree(path, ignore_errors=True)
            self.addCleanup(shutil.rmtree, path, True)

    def test_silent_install_run_and_uninstall_keep_the_user_data(self):
        program = os.path.join(self.install_dir, "orvik-vask.exe")
        with WineDesktop(program=program, user_data=self.user_data, start=False) as d:
            self.assertEqual(d.wine(INSTALLER, "/S").returncode, 0)
            for name in ("orvik-vask.exe", "WebView2Loader.dll", "runtime.zip", "Uninstall.exe"):
                self.assertTrue(os.path.isfile(os.path.join(self.install_dir, name)), name)
            self.assertTrue(os.path.isfile(self.shortcut))
            self.assertIn("Uninstall.exe",
                          d.wine("reg", "query", UNINSTALL_KEY, "/v", "UninstallString").stdout)

            # The installed program, in its default user data folder, looks for
            # the runtime beside itself when the tray starts the server.
            d.app = d.launch()
            d.wait_log("welcome_completed=false model=None")
            # While it runs, setup refuses to replace its files.
            self.assertNotEqual(d.wine(INSTALLER, "/S").returncode, 0)
            _, x, y, w, h = d.open_menu()
            d.click(x + w // 2, y + 12, 1)
            d.wait_log("tray: start server")
            d.wait_log(f"probe runtime.zip: C:\\users\\{self.user_name}\\AppData\\Local"
                       "\\Programs\\Orvik Vask\\runtime.zip exists=true")
            _, x, y, w, h = d.open_menu()
            d.click(x + w // 2, y + h - 12, 1)
            self.assertEqual(d.app.wait(timeout=60), 0)
            self.assertTrue(os.path.isfile(os.path.join(self.user_data, "logs", "backend.log")))

            # The uninstaller copies itself away and returns at once: poll.
            uninstaller = os.path.join(self.install_dir, "Uninstall.exe")
            self.assertEqual(d.wine(uninstaller, "/S").returncode, 0)
            wait_for("the program folder to go", lambda: not os.path.exists(self.install_dir),
                     timeout=60)
            self.assertFalse(os.path.exists(self.shortcut))
            self.assertNotEqual(d.wine("reg", "query", UNINSTALL_KEY).returncode, 0)
            self.assertTrue(os.path.isfile(os.path.join(self.user_data, "logs", "backend.log")),
                            "the uninstaller touched the user data")


if __name__ == "__main__":
    unittest.main()
