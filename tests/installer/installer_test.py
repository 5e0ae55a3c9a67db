#!/usr/bin/python3
"""The installer, dist/tovrik-agent-VERSION-windows-x86_64.msi, under Wine's
msiexec with a desktop: installed for one user, upgraded to the next
version while the windowless agent runs, a downgrade refused, uninstalled;
and WM_CLOSE to the agent's window.

Wine gets a virtual X server (Xvfb, on a display it picks itself) and
Explorer's desktop, as in tests/tray/tray_test.py: without a desktop Wine
makes no windows, and the installer finds the running agent by its window.
The next version's package is built by ./test.sh (scripts/build-windows.sh
--version). Every step runs in one Wine prefix of the test's own, in order.

Run by ctest (tests/CMakeLists.txt) with Debian's python3. Environment:
  TOVRIK_SOURCE_DIR     the checkout (dist/, scripts/wine-run.sh)
  TOVRIK_WINDOWS_BUILD  the Windows build folder (tests/tray/tray-remote.exe)
  TOVRIK_NEXT_MSI       the package of the next version
  TOVRIK_CACHE          the cache that holds the booted Wine prefix
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from wine_desktop import Desktop, freePort, waitUntil, winPath  # noqa: E402

SOURCE = Path(os.environ["TOVRIK_SOURCE_DIR"])
WINE_RUN = SOURCE / "scripts" / "wine-run.sh"
REMOTE = Path(os.environ["TOVRIK_WINDOWS_BUILD"]) / "tests" / "tray" / "tray-remote.exe"
NEXT_MSI = Path(os.environ["TOVRIK_NEXT_MSI"])
VERSION = (SOURCE / "VERSION").read_text().strip()
MSI = SOURCE / "dist" / f"tovrik-agent-{VERSION}-windows-x86_64.msi"
NEXT = re.search(r"tovrik-agent-(.+)-windows-x86_64\.msi$", NEXT_MSI.name).group(1)
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Task Manager's switch turned off (its first byte 03), with a time.
SWITCHED_OFF = "03000000c0ffee0000000000"
# Windows Installer's exit codes, as the shell sees them (cut to 8 bits).
FAILED = 1603 & 0xFF




def health(port):
    """/health's JSON, or None when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


def allows(port, origin):
    """Whether the agent on `port` takes requests from page `origin`."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}/scan", method="OPTIONS",
                                 headers={"Origin": origin, "Access-Control-Request-Method": "GET"})
    try:
        with urllib.request.urlopen(req, timeout=2) as r:
            return r.status == 204
    except urllib.error.HTTPError as e:
        return e.code == 204
    except OSError:
        return False


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="installer-test."))
        cls.prefix = cls.tmp / "prefix"
        cls.desktop = Desktop(cls.prefix, WINE_RUN, REMOTE)
        cls.env = cls.desktop.env
        user = Path(glob.glob(str(cls.prefix / "drive_c" / "users" / "*" / "AppData"))[0]).parent
        cls.folder = user / "AppData" / "Local" / "Programs" / "Tovrik agent"
        cls.shortcut = user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / \
            "Programs" / "Tovrik agent.lnk"
        cls.key = user / ".tovrik" / "agent-key.pem"
        cls.logs = user / "AppData" / "Local" / "Tovrik" / "logs"
        cls.trayWin = r"C:\users\%s\AppData\Local\Programs\Tovrik agent\tovrik-agent-tray.exe" % user.name

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def wine(cls, *args):
        return cls.desktop.wine(*args, timeout=180)

    @classmethod
    def start(cls, *args):
        return cls.desktop.start(*args)

    # --- What the tests look at --------------------------------------------------

    def msiexec(self, *args, what):
        """msiexec with a verbose log; its exit status (8 bits) and log."""
        log = self.tmp / f"{what}.log"
        began = time.monotonic()
        # Its output not held open by the agent it starts, which outlives it.
        r = subprocess.run([str(WINE_RUN), "msiexec", *args, "/qn", "/l*v", winPath(log)],
                           env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=180)
        print(f"installer: {what} {time.monotonic() - began:.1f} s (exit {r.returncode})", flush=True)
        raw = log.read_bytes() if log.exists() else b""
        text = raw.decode("utf-16" if raw.startswith(b"\xff\xfe") else "utf-8", "replace")
        return r.returncode, text

    def install(self, msi, *props, what):
        return self.msiexec("/i", winPath(msi), *props, what=what)

    def value(self, key, name="Tovrik agent"):
        r = self.wine("reg", "query", key, "/v", name)
        if r.returncode != 0:
            return None
        line = next(l for l in r.stdout.splitlines() if name in l)
        return re.split(r"REG_\w+", line, maxsplit=1)[1].strip()

    def entries(self):
        """Apps & features: (product code, version) of each entry named for the agent."""
        listed = self.wine("uninstaller", "--list").stdout.splitlines()
        codes = [l.split("|||")[0] for l in listed if l.endswith("|||Tovrik agent")]
        return [(c, self.value(rf"{UNINSTALL_KEY}\{c}", "DisplayVersion")) for c in codes]

    def remote(self, *args):
        r = self.wine(REMOTE, *args)
        self.assertEqual(r.returncode, 0, f"tray-remote {args}: {r.stdout}{r.stderr}")
        return r.stdout.strip()

    def agents(self):
        return int(self.remote("count"))

    def installedVersion(self):
        r = self.wine(self.folder / "tovrik-agent.exe", "-version")
        return r.stdout.strip()

    def assertInstalled(self, version):
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()),
                         ["README.txt", "licenses", "tovrik-agent-tray.exe", "tovrik-agent.exe"])
        self.assertEqual(self.installedVersion(), f"tovrik-agent {version}")
        self.assertEqual([v for _, v in self.entries()], [version])
        # The shortcut starts the windowless agent (its link target).
        self.assertIn(self.trayWin.encode() + b"\0", self.shortcut.read_bytes())

    def assertNothingLeft(self):
        self.assertFalse(self.folder.exists())
        self.assertFalse(self.shortcut.exists())
        self.assertEqual(self.entries(), [])
        self.assertIsNone(self.value(RUN_KEY))
        self.assertIsNone(self.value(APPROVED_KEY))

    def agentLog(self):
        return (self.logs / "agent.log").read_text(encoding="utf-8").replace("\r\n", "\n")

    def startAgent(self, *args):
        port = freePort()
        agent = self.start(self.folder / "tovrik-agent-tray.exe", "-port", port, *args)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait()))
        self.assertTrue(waitUntil(lambda: health(port), 90), "the installed agent did not start")
        return port, agent

    def assertRestarted(self, port, agent, version, log):
        """The agent of `port` was closed as Quit (when it is the test's own
        process, it exited 0) and runs again, as `version`."""
        if agent:
            self.assertEqual(agent.wait(timeout=20), 0)
        self.assertTrue(waitUntil(lambda: (health(port) or {}).get("version") == version, 60),
                        f"{port}: {health(port)}\n{log[-3000:]}")
        self.assertEqual(self.agents(), 1)

    # --- The tests -----------------------------------------------------------------

    def test_1_damaged_package_is_refused(self):
        damaged = self.tmp / "damaged.msi"
        data = bytearray(MSI.read_bytes())
        damaged.write_bytes(data[:len(data) // 2])
        rc, _ = self.install(damaged, what="damaged package")
        self.assertNotEqual(rc, 0)
        self.assertFalse(self.folder.exists())
        self.assertEqual(self.entries(), [])

    def test_2_install_upgrade_downgrade_uninstall(self):
        # Installed for this user, silently, with no start at sign-in.
        rc, log = self.install(MSI, what="install")
        self.assertEqual(rc, 0, log[-3000:])
        self.assertInstalled(VERSION)
        self.assertIsNone(self.value(RUN_KEY))

        # Upgraded while the agent runs, with flags of its own: closed as
        # Quit, replaced, started again with the same flags; sign-in stays
        # off; one entry.
        port, agent = self.startAgent("-origin", "https://a b.test")
        self.assertTrue(allows(port, "https://a b.test"))

        # An upgrade that fails once the agent is closed (a fault added to a
        # copy of the next package) starts it again, and leaves the old
        # version installed.
        faulty = self.tmp / "faulty.msi"
        shutil.copy(NEXT_MSI, faulty)
        r = subprocess.run(["msibuild", str(faulty), "-q",
                            "INSERT INTO `CustomAction` (`Action`, `Type`, `Target`) "
                            "VALUES ('TestFault', 19, 'A fault of the test')", "-q",
                            "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
                            "VALUES ('TestFault', 1395)"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rc, log = self.install(faulty, what="failing upgrade")
        self.assertEqual(rc, FAILED, log[-3000:])
        self.assertIn("Tovrik agent: closed the agent", log)
        self.assertRestarted(port, agent, VERSION, log)
        self.assertTrue(allows(port, "https://a b.test"))
        self.assertInstalled(VERSION)

        rc, log = self.install(NEXT_MSI, what="upgrade with a running agent")
        self.assertEqual(rc, 0, log[-3000:])
        self.assertRestarted(port, None, NEXT, log)
        self.assertTrue(allows(port, "https://a b.test"))
        self.assertFalse(allows(port, "https://other.test"))
        agentLog = self.agentLog()
        self.assertIn(" [INFO] agent: stopped (Quit)", agentLog)
        self.assertIn(f"Tovrik agent {NEXT} listening on http://127.0.0.1:{port}", agentLog)
        self.assertInstalled(NEXT)
        self.assertIsNone(self.value(RUN_KEY))
        key = self.key.read_bytes()

        # A downgrade is refused before anything changes, naming both
        # versions; the running agent is left alone.
        rc, log = self.install(MSI, what="downgrade")
        self.assertEqual(rc, FAILED)
        self.assertIn(f"Tovrik agent: installed: {NEXT}", log)
        self.assertEqual(health(port)["version"], NEXT)
        self.assertEqual(self.agents(), 1)
        self.assertInstalled(NEXT)

        # Uninstalled with sign-in start on and switched off in Task
        # Manager, while the agent runs: nothing is left but the key and
        # the logs.
        on = self.wine(self.folder / "tovrik-agent.exe", "-autostart", "on", "-port", port)
        self.assertEqual(on.returncode, 0, on.stderr)
        self.wine("reg", "add", APPROVED_KEY, "/v", "Tovrik agent", "/t", "REG_BINARY", "/d", SWITCHED_OFF, "/f")
        rc, log = self.msiexec("/x", winPath(NEXT_MSI), what="uninstall")
        self.assertEqual(rc, 0, log[-3000:])
        self.assertFalse(health(port))
        self.assertEqual(self.agents(), 0)
        self.assertNothingLeft()
        self.assertEqual(self.key.read_bytes(), key)
        self.assertTrue((self.logs / "agent.log").exists())

        # Reinstalled with the start at sign-in asked for, and switched off
        # in Task Manager: an upgrade keeps both as they are, and the agent
        # keeps its key.
        rc, log = self.install(MSI, "AUTOSTART=1", what="install with AUTOSTART=1")
        self.assertEqual(rc, 0, log[-3000:])
        self.assertEqual(self.value(RUN_KEY), f'"{self.trayWin}"')
        self.wine("reg", "add", APPROVED_KEY, "/v", "Tovrik agent", "/t", "REG_BINARY", "/d", SWITCHED_OFF, "/f")
        port, agent = self.startAgent()
        rc, log = self.install(NEXT_MSI, what="upgrade with sign-in on")
        self.assertEqual(rc, 0, log[-3000:])
        self.assertRestarted(port, agent, NEXT, log)
        self.assertEqual(self.value(RUN_KEY), f'"{self.trayWin}"')
        self.assertEqual(self.value(APPROVED_KEY).upper(), SWITCHED_OFF.upper())
        self.assertEqual([v for _, v in self.entries()], [NEXT])
        self.assertEqual(self.key.read_bytes(), key)

        # WM_CLOSE, as taskkill without /F sends it, is Quit.
        self.remote("close", port)
        self.assertTrue(waitUntil(lambda: self.agents() == 0, 20))
        self.assertFalse(health(port))
        self.assertTrue(self.agentLog().endswith(
            " [INFO] agent: stopped (Quit)\n"))

        rc, log = self.msiexec("/x", winPath(NEXT_MSI), what="uninstall, no agent")
        self.assertEqual(rc, 0, log[-3000:])
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main(verbosity=2)
