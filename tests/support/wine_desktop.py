"""What the tests of the windowless agent under Wine share: a free port, a
bounded wait, a Windows path, and a Wine prefix of the test's own on a
virtual X server with Explorer's desktop (its taskbar and notification
area). Without a desktop Wine makes no windows, and the agent's window is
what the tests, the installer and a second start look for.
"""
import os
import socket
import subprocess
import tempfile
import time


def freePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def winPath(p):
    """The path Wine's programs see for the Linux path `p`."""
    return "Z:" + str(p).replace("/", "\\")


def waitUntil(check, limit, every=0.1):
    """Calls check() until it returns something true or `limit` seconds pass."""
    until = time.monotonic() + limit
    while True:
        got = check()
        if got or time.monotonic() >= until:
            return got
        time.sleep(every)


class Desktop:
    """A Wine prefix at `prefix` with Explorer's desktop on an Xvfb display
    of its own (Xvfb picks a free one, so tests running at once never share
    one). `wine_run` is scripts/wine-run.sh; `remote` is tray-remote.exe,
    whose "taskbar" waits for the taskbar before the first test: else the
    first program to reach the desktop would have Wine start another
    Explorer for it."""

    def __init__(self, prefix, wine_run, remote):
        self.wine_run = str(wine_run)
        self.env = {**os.environ, "WINEPREFIX": str(prefix)}
        self.children = []
        # Xvfb writes the number of the display it picked to the pipe.
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "800x600x24",
                                      "-nolisten", "tcp"], pass_fds=[write],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        assert display, "Xvfb picked no display"
        self.env["DISPLAY"] = f":{display}"
        self.wine("cmd", "/c", "exit")  # makes the prefix
        # Every program on one virtual desktop named "shell": Explorer's,
        # with the taskbar and its notification area. (Without it each
        # program would get the X display's own desktop, whose notification
        # area is a window of its own.)
        self.wine("reg", "add", r"HKCU\Software\Wine\Explorer", "/v", "Desktop", "/d", "shell", "/f")
        self.wine("reg", "add", r"HKCU\Software\Wine\Explorer\Desktops", "/v", "shell", "/d", "800x600", "/f")
        self.children.append(self.start("explorer", "/desktop=shell,800x600"))
        r = self.wine(remote, "taskbar")
        assert r.returncode == 0, f"no taskbar: {r.stdout}{r.stderr}"

    def wine(self, *args, env=None, timeout=120):
        """Runs a program under Wine to its end; its result. Its output goes
        to files, not pipes: a program Wine starts for it (the desktop's
        Explorer, an agent started at sign-in or by the installer) keeps the
        handles it inherits, and reading a pipe to its end would wait for
        that one too."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run([self.wine_run, *map(str, args)], env=env or self.env,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode,
                                               out.read().decode("utf-8", "replace"),
                                               err.read().decode("utf-8", "replace"))

    def start(self, *args, env=None):
        """Starts a program under Wine; its process, output nowhere."""
        return subprocess.Popen([self.wine_run, *map(str, args)], env=env or self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        for c in self.children:
            c.kill()
            c.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
