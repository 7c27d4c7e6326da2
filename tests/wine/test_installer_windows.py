"""The Windows installer under Wine: a silent per-user install, the installed
program finding its runtime.zip, the uninstall entry and the shortcut read
back, an upgrade into a folder of the user's choice, a running host closed
through its own channel, the refusals, and a build signed with a throwaway
certificate. Uses the build's warm prefix, whose LOCALAPPDATA it installs into."""

import filecmp
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from desktop_windows import PROGRAM, WINE_RUN, WineDesktop, wait_for

INSTALLER = os.environ.get("OV_INSTALLER", "")
TEST_CHILD = os.environ.get("OV_TEST_CHILD", "")
PREFIX = os.environ.get("OV_WINE_PREFIX", "")
APP_ID = "app.orvik.vask.test"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\app.orvik.vask.test"
PROGRAM_FILES = ("orvik-vask.exe", "WebView2Loader.dll", "runtime.zip", "Uninstall.exe")
HOST_QUIT_LINE = "quit requested — stopping server, then exiting"


def reg_values(d, key):
    """name -> (type, data) of a registry key, read with Wine's reg.exe."""
    values = {}
    for line in d.wine("reg", "query", key).stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return values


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
        self.program = os.path.join(self.install_dir, "orvik-vask.exe")

    def uninstall(self, d, folder):
        """The uninstaller copies itself away and returns at once: poll."""
        self.assertEqual(d.wine(os.path.join(folder, "Uninstall.exe"), "/S").returncode, 0)
        wait_for("the program files to go",
                 lambda: not os.path.exists(os.path.join(folder, "orvik-vask.exe")), timeout=60)
        wait_for("the uninstall entry to go",
                 lambda: d.wine("reg", "query", UNINSTALL_KEY).returncode != 0, timeout=30)

    def test_silent_install_run_and_uninstall_keep_the_user_data(self):
        with WineDesktop(program=self.program, user_data=self.user_data, start=False) as d:
            installed = subprocess.run([WINE_RUN, INSTALLER, "/S"], capture_output=True,
                                       text=True, timeout=120,
                                       env=dict(d.env(), WINEDEBUG="fixme+shell"))
            self.assertEqual(installed.returncode, 0)
            for name in PROGRAM_FILES:
                self.assertTrue(os.path.isfile(os.path.join(self.install_dir, name)), name)
            # The shortcut carries the program's AppUserModelID in its property
            # store. Wine's shell link takes the value but does not keep it
            # (its SetValue is a stub that says so): there, the call is the proof.
            with open(self.shortcut, "rb") as f:
                kept = APP_ID.encode("utf-16-le") in f.read()
            self.assertTrue(kept or "propertystore_SetValue" in installed.stderr,
                            installed.stderr[-2000:])

            folder = f"C:\\users\\{self.user_name}\\AppData\\Local\\Programs\\Orvik Vask"
            values = reg_values(d, UNINSTALL_KEY)
            expected = {
                "DisplayName": ("REG_SZ", "Orvik Vask"),
                "DisplayVersion": ("REG_SZ", "1.0.0"),
                "Publisher": ("REG_SZ", "orvik"),
                "DisplayIcon": ("REG_SZ", folder + "\\orvik-vask.exe"),
                "InstallLocation": ("REG_SZ", folder),
                "UninstallString": ("REG_SZ", f'"{folder}\\Uninstall.exe"'),
                "QuietUninstallString": ("REG_SZ", f'"{folder}\\Uninstall.exe" /S'),
                "URLInfoAbout": ("REG_SZ", "https://orvik-vask.example/"),
                "NoModify": ("REG_DWORD", "0x1"),
                "NoRepair": ("REG_DWORD", "0x1"),
            }
            for name, value in expected.items():
                self.assertEqual(values.get(name), value, name)
            # In KiB: at least what the program files take.
            size = sum(os.path.getsize(os.path.join(self.install_dir, n)) for n in PROGRAM_FILES)
            kind, kib = values["EstimatedSize"]
            self.assertEqual(kind, "REG_DWORD")
            self.assertGreaterEqual(int(kib, 16), size // 1024 - 1)

            # The installed program, in its default user data folder, looks for
            # the runtime beside itself when the tray starts the server.
            d.app = d.launch()
            d.wait_log("welcome_completed=false model=None")
            _, x, y, w, h = d.open_menu()
            d.click(x + w // 2, y + 12, 1)
            d.wait_log("tray: start server")
            d.wait_log(f"probe runtime.zip: C:\\users\\{self.user_name}\\AppData\\Local"
                       "\\Programs\\Orvik Vask\\runtime.zip exists=true")
            _, x, y, w, h = d.open_menu()
            d.click(x + w // 2, y + h - 12, 1)
            self.assertEqual(d.app.wait(timeout=60), 0)
            self.assertTrue(os.path.isfile(os.path.join(self.user_data, "logs", "backend.log")))

            self.uninstall(d, self.install_dir)
            wait_for("the program folder to go", lambda: not os.path.exists(self.install_dir),
                     timeout=60)
            self.assertFalse(os.path.exists(self.shortcut))
            self.assertTrue(os.path.isfile(os.path.join(self.user_data, "logs", "backend.log")),
                            "the uninstaller touched the user data")

    def test_an_upgrade_goes_where_the_first_install_went(self):
        # (Wine quotes an argument with a space, and NSIS takes /D= unquoted only.)
        custom = os.path.join(PREFIX, "drive_c", "Tools", "OrvikCustom")
        shutil.rmtree(os.path.dirname(custom), ignore_errors=True)
        self.addCleanup(shutil.rmtree, os.path.dirname(custom), True)
        with WineDesktop(tray=False, program=self.program, user_data=self.user_data,
                         start=False) as d:
            self.assertEqual(d.wine(INSTALLER, "/S", r"/D=C:\Tools\OrvikCustom").returncode, 0)
            installed = os.path.join(custom, "orvik-vask.exe")
            self.assertTrue(os.path.isfile(installed))
            # Something of the user's in the folder, and a program file that
            # is not the one this setup carries.
            with open(os.path.join(custom, "notes.txt"), "w") as f:
                f.write("mine")
            with open(installed, "wb") as f:
                f.write(b"an older build")

            self.assertEqual(d.wine(INSTALLER, "/S").returncode, 0)
            self.assertTrue(filecmp.cmp(installed, PROGRAM, shallow=False), "not replaced")
            self.assertFalse(os.path.exists(self.install_dir), "the upgrade went to the default")
            self.assertEqual(reg_values(d, UNINSTALL_KEY)["InstallLocation"][1],
                             r"C:\Tools\OrvikCustom")

            # The uninstaller removes its own files only; the folder stays with
            # what the user put there.
            self.uninstall(d, custom)
            for name in PROGRAM_FILES:
                wait_for(name + " to go", lambda: not os.path.exists(os.path.join(custom, name)),
                         timeout=30)
            self.assertTrue(os.path.isfile(os.path.join(custom, "notes.txt")))

    def test_setup_and_the_uninstaller_close_a_running_host(self):
        with WineDesktop(program=self.program, user_data=self.user_data, start=False) as d:
            self.assertEqual(d.wine(INSTALLER, "/S").returncode, 0)
            # Nothing runs: `--quit` ends at once and starts no host.
            self.assertEqual(d.wine(self.program, "--quit").returncode, 0)
            self.assertNotIn("---- Orvik Vask host panel start ----", d.log())

            # Setup closes the running host the way its tray's Quit does
            # (asked through the single-instance channel), then replaces its files.
            d.app = d.launch()
            d.wait_log("welcome_completed=false model=None")
            self.assertEqual(d.wine(INSTALLER, "/S").returncode, 0)
            self.assertEqual(d.app.wait(timeout=60), 0)
            self.assertEqual(d.log().count(HOST_QUIT_LINE), 1)
            self.assertIn("quit cleanup finished — calling app.exit(0)", d.log())
            self.assertTrue(filecmp.cmp(self.program, PROGRAM, shallow=False))

            # So does the uninstaller, before it removes them.
            d.app = d.launch("again")
            wait_for("the second start", lambda: d.log().count(
                "---- Orvik Vask host panel start ----") == 2, timeout=30)
            d.wait_log("welcome_completed=false model=None")
            self.uninstall(d, self.install_dir)
            self.assertEqual(d.app.wait(timeout=60), 0)
            self.assertEqual(d.log().count(HOST_QUIT_LINE), 2)

    def test_a_host_that_does_not_quit_stops_setup(self):
        with WineDesktop(tray=False, program=self.program, user_data=self.user_data,
                         start=False) as d:
            self.assertEqual(d.wine(INSTALLER, "/S").returncode, 0)
            os.remove(os.path.join(self.install_dir, "runtime.zip"))
            # A window of the host's class whose program takes no quit request
            # (an older copy, say): setup says so and leaves the files alone.
            d._spawn([WINE_RUN, TEST_CHILD, "window", "OrvikVaskHost"], "stand-in")
            wait_for("the stand-in window", lambda: "ready" in d.output("stand-in"), timeout=60)
            self.assertEqual(d.wine(INSTALLER, "/S").returncode, 5)
            self.assertFalse(os.path.exists(os.path.join(self.install_dir, "runtime.zip")))

    def test_setup_refuses_an_unsupported_system(self):
        with WineDesktop(tray=False, program=self.program, user_data=self.user_data,
                         start=False) as d:
            # Run by a user without the WebView2 runtime (Wine has none): a
            # message, acknowledged like a user would, and nothing installed.
            setup = d._spawn([WINE_RUN, INSTALLER], "setup")
            box = wait_for("the message box", lambda: d.window("Orvik Vask Setup"), timeout=60)
            _, _, x, y, w, h = box
            d.click(x + w // 2, y + 20, 1)
            d.x("xdotool", "key", "Return")
            self.assertEqual(setup.wait(timeout=60), 3)
            self.assertFalse(os.path.exists(self.install_dir))

            # Windows older than 10, for setup alone (Wine's per-program version).
            key = "HKCU\\Software\\Wine\\AppDefaults\\" + os.path.basename(INSTALLER)
            self.assertEqual(d.wine("reg", "add", key, "/v", "Version", "/d", "win7",
                                    "/f").returncode, 0)
            self.addCleanup(d.wine, "reg", "delete", key, "/f")
            self.assertEqual(d.wine(INSTALLER, "/S").returncode, 4)
            self.assertFalse(os.path.exists(self.install_dir))

    def test_a_signed_build_verifies_and_a_flipped_byte_does_not(self):
        work = tempfile.mkdtemp(prefix="ov-signing-")
        self.addCleanup(shutil.rmtree, work, True)
        password = "throwaway-" + os.urandom(6).hex()
        key, cert, p12 = (os.path.join(work, n) for n in ("key.pem", "cert.pem", "sign.p12"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Orvik Vask test signing", "-keyout", key, "-out", cert,
                        "-addext", "extendedKeyUsage=codeSigning"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                        "-passout", "env:OV_TEST_P12_PASSWORD"],
                       check=True, capture_output=True,
                       env=dict(os.environ, OV_TEST_P12_PASSWORD=password))
        env = {k: v for k, v in os.environ.items() if not k.startswith("OV_SIGN_")}
        env.update(OV_SIGN_PKCS12=p12, OV_SIGN_PASSWORD=password)

        # The build's program signed as the build signs it, then an installer
        # made from it with the signing script as its finalizer.
        exe = os.path.join(work, "orvik-vask.exe")
        shutil.copy(PROGRAM, exe)
        signed = subprocess.run([os.environ["OV_SIGN_FILE"], exe], env=env, capture_output=True,
                                text=True)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        setup = os.path.join(work, "OrvikVask-Setup.exe")
        made = subprocess.run(
            [os.environ["OV_MAKENSIS"], "-V2", "-DVERSION=" + os.environ["OV_NSIS_VERSION"],
             "-DOUTFILE=" + setup, "-DEXE=" + exe, "-DLOADER=" + os.environ["OV_WEBVIEW2_LOADER"],
             "-DRUNTIME_ZIP=" + os.environ["OV_RUNTIME_ZIP"], "-DSIGN=" + os.environ["OV_SIGN_FILE"],
             os.environ["OV_NSIS_SCRIPT"]], env=env, capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertNotIn(password, made.stdout + made.stderr + signed.stdout + signed.stderr)

        def verify(path):
            return subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                                  capture_output=True, text=True)

        for path in (exe, setup):
            result = verify(path)
            self.assertEqual(result.returncode, 0, path + "\n" + result.stdout + result.stderr)

        # The uninstaller setup writes is the one signed when the installer was made.
        with WineDesktop(tray=False, program=self.program, user_data=self.user_data,
                         start=False) as d:
            self.assertEqual(d.wine(setup, "/S").returncode, 0)
            for name in ("Uninstall.exe", "orvik-vask.exe"):
                copy = os.path.join(work, "installed-" + name)
                shutil.copy(os.path.join(self.install_dir, name), copy)
                result = verify(copy)
                self.assertEqual(result.returncode, 0, name + "\n" + result.stdout + result.stderr)
            self.uninstall(d, self.install_dir)

        # One changed byte anywhere in what the signature covers fails it.
        for path in (exe, setup):
            with open(path, "r+b") as f:
                f.seek(os.path.getsize(path) // 3)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x01]))
            self.assertNotEqual(verify(path).returncode, 0, path)


if __name__ == "__main__":
    unittest.main()
