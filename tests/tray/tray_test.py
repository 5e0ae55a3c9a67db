#!/usr/bin/python3
"""The windowless agent, tovrik-agent-tray.exe, under Wine with a desktop.

Wine gets a virtual X server (Xvfb, on a display it picks itself, so that
tests running at the same time never share one) and Explorer's desktop with
its notification area (`explorer /desktop=shell`). The exes are taken from
the release zip in dist/, as a user gets them, and run in a Wine prefix of
the test's own; tray-remote.exe (built with the Windows tests) presses the
agent's buttons, and wineboot stands in for a sign-in and for the end of a
session.

Run by ctest (tests/CMakeLists.txt) with Debian's python3. Environment:
  TOVRIK_SOURCE_DIR     the checkout (dist/, scripts/wine-run.sh)
  TOVRIK_WINDOWS_BUILD  the Windows build folder (tests/tray/tray-remote.exe)
  TOVRIK_CACHE          the cache that holds the booted Wine prefix
  TOVRIK_SCREENSHOT     where the screenshot of the desktop goes (PNG)
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from wine_desktop import Desktop, freePort, waitUntil, winPath  # noqa: E402

SOURCE = Path(os.environ["TOVRIK_SOURCE_DIR"])
WINE_RUN = SOURCE / "scripts" / "wine-run.sh"
REMOTE = Path(os.environ["TOVRIK_WINDOWS_BUILD"]) / "tests" / "tray" / "tray-remote.exe"
SCREENSHOT = Path(os.environ["TOVRIK_SCREENSHOT"])
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
# Seconds from Quit to the process's end: the agent stops within its 1 s
# grace, and Wine takes its own time to end a process on a busy machine.
STOP_BOUND = 5.0


def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


def sameText(text):
    """A message as two processes print it: a temporary file's name (it
    holds the process's id) in place of the name itself."""
    return re.sub(r"\.tmp-[0-9a-f-]+", ".tmp-*", text.replace("\r\n", "\n")).strip()


def readLog(path):
    try:
        return Path(path).read_text(encoding="utf-8").replace("\r\n", "\n")
    except FileNotFoundError:
        return ""


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="tray-test."))
        version = (SOURCE / "VERSION").read_text().strip()
        name = f"tovrik-agent-{version}-windows-x86_64"
        with zipfile.ZipFile(SOURCE / "dist" / f"{name}.zip") as z:
            z.extractall(cls.tmp)
        cls.folder = cls.tmp / name
        cls.tray = cls.folder / "tovrik-agent-tray.exe"
        cls.console = cls.folder / "tovrik-agent.exe"
        cls.desktop = Desktop(cls.tmp / "prefix", WINE_RUN, REMOTE)
        cls.env = cls.desktop.env

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def wine(cls, *args, env=None):
        return cls.desktop.wine(*args, env=env)

    @classmethod
    def start(cls, *args, env=None):
        return cls.desktop.start(*args, env=env)

    def startTray(self, *args, env=None):
        p = self.start(self.tray, *args, env=env)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def remote(self, *args, env=None):
        r = self.wine(REMOTE, *args, env=env)
        self.assertEqual(r.returncode, 0, f"tray-remote {args}: {r.stdout}{r.stderr}")
        return r.stdout.replace("\r\n", "\n")

    def trayProcesses(self):
        return int(self.remote("count"))

    def quit(self, port, agent, log, env=None):
        """The menu's Quit; seconds from the command to the exit."""
        self.remote("quit", port, env=env)
        asked = time.monotonic()
        self.assertEqual(agent.wait(timeout=20), 0)
        took = time.monotonic() - asked
        print(f"tray: Quit to exit {took * 1000:.0f} ms", flush=True)
        self.assertLess(took, STOP_BOUND)
        self.assertTrue(readLog(log).endswith(" [INFO] agent: stopped (Quit)\n"), readLog(log))
        return took

    # --- The agent in the notification area ------------------------------------

    def test_icon_second_start_and_quit(self):
        port, log = freePort(), self.tmp / "logs" / "icon.log"
        agent = self.startTray("-port", port, "-log", winPath(log))
        self.assertTrue(waitUntil(lambda: healthy(port), 90), readLog(log))
        self.assertTrue(waitUntil(lambda: "icon added to the notification area" in readLog(log), 20),
                        readLog(log))
        # For a person to look at; the check is the agent's own word above.
        SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
        shot = subprocess.run(f"xwd -root -display {self.env['DISPLAY']} | xwdtopnm 2>/dev/null | "
                              f"pnmtopng > '{SCREENSHOT}'", shell=True)
        self.assertEqual(shot.returncode, 0)
        print(f"tray: screenshot {SCREENSHOT}", flush=True)

        # A second start (a double-click) tells the running agent and leaves.
        second = self.startTray("-port", port, "-log", winPath(log))
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertEqual(self.trayProcesses(), 1)
        self.assertTrue(healthy(port))
        self.assertTrue(waitUntil(
            lambda: "[INFO] tray: notification: Tovrik agent is already running" in readLog(log), 10),
            readLog(log))

        self.quit(port, agent, log)
        # The second start wrote nothing: one first line, one banner, and the
        # running agent's notification.
        self.assertEqual(readLog(log).count("Tovrik agent "), 3, readLog(log))
        self.assertFalse(healthy(port))

    def test_second_start_while_the_first_stops_runs(self):
        # An agent that takes its time to stop (tray-remote stands in for
        # it: its claim, and a window that answers that it stops): a start
        # meanwhile waits for its end, then serves.
        port, log = freePort(), self.tmp / "logs" / "restart.log"
        holder = subprocess.Popen([str(WINE_RUN), str(REMOTE), "stopping", str(port), "3000"],
                                  env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: holder.poll() is None and (holder.kill(), holder.wait()))
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        agent = self.startTray("-port", port, "-log", winPath(log))
        self.assertEqual(holder.wait(timeout=30), 0)
        self.assertTrue(waitUntil(lambda: healthy(port), 10), readLog(log))
        self.assertIsNone(agent.poll())
        self.quit(port, agent, log)

        # The real one: Quit, and a double-click at once.
        first = self.startTray("-port", port, "-log", winPath(log))
        self.assertTrue(waitUntil(lambda: healthy(port), 90), readLog(log))
        self.remote("quit", port)
        second = self.startTray("-port", port, "-log", winPath(log))
        self.assertEqual(first.wait(timeout=20), 0)
        self.assertTrue(waitUntil(lambda: healthy(port), 10), readLog(log))
        self.assertIsNone(second.poll())
        self.assertEqual(self.trayProcesses(), 1)
        self.quit(port, second, log)

    def test_busy_port_shows_a_box_and_writes_the_log(self):
        log = self.tmp / "logs" / "busy.log"
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            agent = self.startTray("-port", port, "-log", winPath(log))
            box = self.remote("dismiss")
            self.assertEqual(agent.wait(timeout=20), 1)
        self.assertTrue(box.startswith("could not start the agent: listen tcp4 127.0.0.1:"), box)
        self.assertIn(f"Port {port} is already in use, perhaps by another copy of the agent", box)
        text = readLog(log)
        self.assertIn(" could not start the agent: listen tcp4 ", text)
        self.assertIn(f" Port {port} is already in use", text)

    # --- Start at sign-in -----------------------------------------------------------

    def runValue(self):
        """The Run value as `reg query` shows it, or None."""
        r = self.wine("reg", "query", RUN_KEY, "/v", "Tovrik agent")
        if r.returncode != 0:
            return None
        line = next(l for l in r.stdout.splitlines() if "Tovrik agent" in l)
        return line.split("REG_SZ", 1)[1].strip()

    def approvedValue(self):
        """Task Manager's value as `reg query` shows its bytes, or None."""
        r = self.wine("reg", "query", APPROVED_KEY, "/v", "Tovrik agent")
        if r.returncode != 0:
            return None
        line = next(l for l in r.stdout.splitlines() if "Tovrik agent" in l)
        return line.split("REG_BINARY", 1)[1].strip().upper()

    def setApproved(self, value):
        r = self.wine("reg", "add", APPROVED_KEY, "/v", "Tovrik agent", "/t", "REG_BINARY", "/d",
                      value, "/f")
        self.assertEqual(r.returncode, 0, r.stderr)

    def autostart(self, *args, exe=None):
        return self.wine(exe or self.console, "-autostart", *map(str, args))

    def assertNothingLeft(self):
        self.assertIsNone(self.runValue())
        self.assertIsNone(self.approvedValue())

    def signIn(self):
        """wineboot starts the Run values, as a sign-in does; when it returns
        their processes exist."""
        r = subprocess.run([str(WINE_RUN), "wineboot"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.assertEqual(r.returncode, 0)

    def test_sign_in_round_trip(self):
        port, log = freePort(), self.tmp / "logs" / "signin.log"
        # Set from the console program, for the windowless one beside it,
        # with the other flags given.
        on = self.wine(self.console, "-autostart", "on", "-port", port, "-origin", "https://a b.test",
                       "-log", winPath(log))
        self.assertEqual(on.returncode, 0, on.stderr)
        want = f'"{winPath(self.tray)}" -port {port} -origin "https://a b.test" -log {winPath(log)}'
        self.assertEqual(on.stdout.replace("\r\n", "\n"),
                         f"The agent starts in the notification area when you sign in: {want}\n")
        self.assertEqual(self.runValue(), want)

        self.signIn()
        self.assertEqual(self.trayProcesses(), 1)
        self.assertTrue(waitUntil(lambda: healthy(port), 90), readLog(log))
        self.remote("quit", port)
        self.assertTrue(waitUntil(lambda: readLog(log).endswith("stopped (Quit)\n"), 10), readLog(log))

        # Switched off in Task Manager: set again, the agent says so and
        # leaves the switch as it is.
        off = "03000000c0ffee0000000000"
        r = self.wine("reg", "add", APPROVED_KEY, "/v", "Tovrik agent", "/t", "REG_BINARY", "/d", off, "/f")
        self.assertEqual(r.returncode, 0, r.stderr)
        again = self.wine(self.tray, "-autostart", "on", "-port", port)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("switched off in Task Manager", again.stdout)
        approved = self.wine("reg", "query", APPROVED_KEY, "/v", "Tovrik agent").stdout
        self.assertIn(off.upper(), approved.upper())
        self.assertEqual(self.runValue(), f'"{winPath(self.tray)}" -port {port}')

        # Off: the value is gone, and a sign-in starts nothing.
        gone = self.wine(self.console, "-autostart", "off")
        self.assertEqual(gone.returncode, 0, gone.stderr)
        self.assertEqual(gone.stdout.replace("\r\n", "\n"), "The agent no longer starts when you sign in.\n")
        self.assertIsNone(self.runValue())
        self.signIn()
        self.assertEqual(self.trayProcesses(), 0)
        self.assertFalse(healthy(port))

        # The diagnosis is the console program's: the windowless one says so
        # on the stream it was given and starts nothing.
        diag = self.wine(self.tray, "-diagnose")
        self.assertEqual(diag.returncode, 2, diag.stdout + diag.stderr)
        self.assertIn("run tovrik-agent.exe -diagnose", diag.stderr)
        self.assertEqual(self.trayProcesses(), 0)

    def test_task_manager_switch_and_removal(self):
        # Wine has no Task Manager: its value is written as Windows writes
        # it, its low bit the switch (the rest a time).
        port = freePort()
        self.addCleanup(lambda: self.autostart("off"))
        for first, on in (("02", True), ("06", True), ("03", False), ("07", False)):
            with self.subTest(first=first):
                self.setApproved(first + "0000001122334455667788")
                r = self.autostart("on", "-port", port)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual("switched off in Task Manager" not in r.stdout, on, r.stdout)

        # Off removes Task Manager's value too, whatever it says; so does
        # an on and off with none there.
        self.setApproved("030000001122334455667788")
        for _ in range(2):
            off = self.autostart("off")
            self.assertEqual(off.returncode, 0, off.stderr)
            self.assertNothingLeft()
            self.assertEqual(self.autostart("on", "-port", port).returncode, 0)
            self.assertIsNone(self.approvedValue())
        self.assertEqual(self.autostart("off").returncode, 0)
        self.assertNothingLeft()

        # The menu: switched off in Task Manager, the item shows ticked, and
        # a click removes both; the next click writes the Run value alone.
        log = self.tmp / "logs" / "menu.log"
        agent = self.startTray("-port", port, "-log", winPath(log))
        self.assertTrue(waitUntil(lambda: healthy(port), 90), readLog(log))
        self.assertEqual(self.autostart("on", "-port", port, "-log", winPath(log)).returncode, 0)
        self.setApproved("030000001122334455667788")
        self.remote("signin", port)
        self.assertTrue(waitUntil(lambda: "start at sign-in turned off" in readLog(log), 20),
                        readLog(log))
        self.assertNothingLeft()
        self.remote("signin", port)
        self.assertTrue(waitUntil(lambda: "start at sign-in turned on" in readLog(log), 20),
                        readLog(log))
        self.assertEqual(self.runValue(), f'"{winPath(self.tray)}" -port {port} -log {winPath(log)}')
        self.assertIsNone(self.approvedValue())
        self.quit(port, agent, log)

    def test_autostart_refuses_what_cannot_start(self):
        # Each refused with the text the start itself gives, exit 2, and no
        # Run value written.
        place = self.tmp / "refused"
        place.mkdir()
        (place / "a-file").write_text("not a folder")
        (place / "junk.pem").write_text("not a key")
        (place / "a-folder").mkdir()
        self.assertEqual(self.autostart("off").returncode, 0)
        cases = [
            ("port out of range", ["-port", 70000],
             "could not start the agent: listen tcp4: address 70000: invalid port"),
            ("key folder cannot be made", ["-key", winPath(place / "a-file" / "k.pem")], "agent key: "),
            ("key not readable as one", ["-key", winPath(place / "junk.pem")], "agent key: "),
            ("key is a folder", ["-key", winPath(place / "a-folder")], "agent key: "),
            ("log folder cannot be made", ["-log", winPath(place / "a-file" / "a.log")], "log file: "),
            ("log is a folder", ["-log", winPath(place / "a-folder")], "log file: "),
        ]
        for name, flags, starts in cases:
            with self.subTest(name):
                said = set()
                for exe in (self.console, self.tray):
                    r = self.autostart("on", *flags, exe=exe)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertTrue(r.stderr.startswith(starts), r.stderr)
                    self.assertIsNone(self.runValue())
                    said.add(sameText(r.stderr))
                self.assertEqual(len(said), 1, said)
                # The start with the same flags says the same.
                start = self.wine(self.console, *flags)
                self.assertEqual(start.returncode, 1, start.stderr)
                self.assertIn(said.pop(), sameText(start.stderr))
        # Nothing of the refused ones was made.
        self.assertEqual(sorted(p.name for p in place.iterdir()), ["a-file", "a-folder", "junk.pem"])

        # A good one: a key and a log in folders still to be made.
        key, log = place / "new" / "k.pem", place / "logs" / "a.log"
        r = self.autostart("on", "-key", winPath(key), "-log", winPath(log))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.runValue(),
                         f'"{winPath(self.tray)}" -key {winPath(key)} -log {winPath(log)}')
        self.assertFalse(key.exists())
        self.assertFalse(log.exists())
        self.assertEqual(self.autostart("off").returncode, 0)

    # --- The end of the session -------------------------------------------------------

    def test_end_of_session_stops_it_with_its_log_written(self):
        # A prefix of its own: ending the session ends every program in it,
        # the desktop too.
        env = {**self.env, "WINEPREFIX": str(self.tmp / "session-prefix")}
        port, log = freePort(), self.tmp / "logs" / "session.log"
        agent = self.startTray("-port", port, "-log", winPath(log), env=env)
        self.assertTrue(waitUntil(lambda: healthy(port), 90), readLog(log))
        # Windows sends WM_QUERYENDSESSION and WM_ENDSESSION, and ends the
        # process when the handler returns: the agent holds it until its
        # log is written.
        r = subprocess.run([str(WINE_RUN), "wineboot", "--end-session", "--shutdown"], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        agent.wait(timeout=20)
        self.assertTrue(readLog(log).endswith(" [INFO] agent: stopped (Windows session ending)\n"),
                        readLog(log))
        self.assertFalse(healthy(port))


if __name__ == "__main__":
    unittest.main(verbosity=2)
