"""./run.sh run through sudo starts the agent as the user who called it.

    run_sh_test.py AGENT

run.sh runs for real, in a copy of the project whose CMakeLists.txt stands
in for the build: its one target copies AGENT (built already) into build/.
For a user the test creates, with SUDO_USER set as sudo sets it, in a network
namespace of the test's own: the agent process runs as that user (with that
user's home for its key) and serves that user's client, whether build/ is
made by root (a tree the user may not write) or by the user (the user's own
tree); without SUDO_USER, root's agent warns at start. Needs root.
"""
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
PORT = 8730  # inside the test's own namespace
STANDIN = """cmake_minimum_required(VERSION 3.16)
project(standin NONE)
set(unused "${TOVRIK_TESTS}${TOVRIK_BENCH}")
add_custom_target(tovrik-agent ALL COMMAND ${CMAKE_COMMAND} -E copy "%s" tovrik-agent)
"""


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60)


def uids(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return {int(u) for u in line.split()[1:]}
    return set()


class RunShTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovrik-run-")
        os.chmod(self.tmp, 0o755)
        self.user = f"tovrik-run-{os.getpid()}"
        self.home = os.path.join(self.tmp, "home")
        run("useradd", "--home-dir", self.home, "--create-home", "--user-group",
            "--shell", "/usr/sbin/nologin", self.user)
        self.addCleanup(subprocess.run, ["userdel", "--remove", self.user],
                        capture_output=True, timeout=60)
        self.ns = f"tovrik-run-{os.getpid()}"
        run("ip", "netns", "add", self.ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], timeout=60)
        run("ip", "-n", self.ns, "link", "set", "lo", "up")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def tree(self, name, owner):
        """A copy of the project with the stand-in build, owned by `owner`."""
        tree = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(SOURCE, "run.sh"), tree)
        shutil.copy(os.path.join(SOURCE, "scripts", "setup.sh"), os.path.join(tree, "scripts"))
        with open(os.path.join(tree, "CMakeLists.txt"), "w") as f:
            f.write(STANDIN % AGENT)
        for d, _, files in os.walk(tree):
            for p in [d] + [os.path.join(d, f) for f in files]:
                os.chown(p, owner.pw_uid, owner.pw_gid)
        return tree

    def start(self, tree, env):
        """./run.sh -port PORT in the namespace; its output once the banner is out."""
        agent = subprocess.Popen(["ip", "netns", "exec", self.ns, "env", *env, "./run.sh",
                                  "-port", str(PORT)], cwd=tree, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(agent.kill)
        out = ""
        deadline = time.monotonic() + 120
        while "listening on" not in out and time.monotonic() < deadline:
            line = agent.stdout.readline()
            if not line:
                break
            out += line
        self.assertIn("listening on", out, out + (agent.stderr.read() if agent.poll() else ""))
        return agent

    def health_as(self, user):
        """The status of /health from a client of `user` in the namespace."""
        client = ("import urllib.request, urllib.error\n"
                  "try:\n"
                  f" print(urllib.request.urlopen('http://127.0.0.1:{PORT}/health', timeout=10).status)\n"
                  "except urllib.error.HTTPError as e:\n"
                  " print(e.code, e.read().decode())\n")
        return run("ip", "netns", "exec", self.ns, "/usr/bin/setpriv", f"--reuid={user.pw_uid}",
                   f"--regid={user.pw_gid}", "--clear-groups", "/usr/bin/python3", "-c",
                   client).stdout.strip()

    def stop(self, agent):
        agent.send_signal(signal.SIGINT)
        try:
            _, err = agent.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            agent.kill()
            _, err = agent.communicate()
        self.assertEqual(agent.returncode, 0, err)
        return err

    def test_through_sudo_the_agent_runs_as_the_user(self):
        user, root = pwd.getpwnam(self.user), pwd.getpwuid(0)
        for name, owner, builder in [("a tree of root's", root, 0),
                                     ("the user's own tree", user, user.pw_uid)]:
            with self.subTest(name):
                tree = self.tree(name.replace(" ", "-").replace("'", ""), owner)
                agent = self.start(tree, [f"SUDO_USER={self.user}"])
                try:
                    self.assertEqual(uids(agent.pid), {user.pw_uid})
                    self.assertEqual(self.health_as(user), "200")
                    self.assertEqual(self.health_as(root), '403 {"error":"other-user"}')
                finally:
                    err = self.stop(agent)
                self.assertIn(f"Starting the agent as {self.user}", err)
                self.assertNotIn("runs as root", err)
                # Built by whoever may write there; never writable by others.
                built = os.stat(os.path.join(tree, "build", "tovrik-agent"))
                self.assertEqual(built.st_uid, builder)
                self.assertEqual(built.st_mode & 0o022, 0)
                key = os.stat(os.path.join(self.home, ".tovrik", "agent-key.pem"))
                self.assertEqual(key.st_uid, user.pw_uid)

    def test_as_root_the_agent_warns(self):
        tree = self.tree("as-root", pwd.getpwuid(0))
        os.makedirs(os.path.join(self.tmp, "root-home"))
        agent = self.start(tree, ["-u", "SUDO_USER", f"HOME={self.tmp}/root-home"])
        self.assertEqual(uids(agent.pid), {0})
        err = self.stop(agent)
        self.assertIn("[WARN] agent: this agent runs as root: only programs of root may use it", err)


if __name__ == "__main__":
    if os.geteuid() != 0:
        # Told to ctest as a skip (77), in the form the skip list reads, or
        # a failure where this machine should run it (TOVRIK_LAB=required).
        why = "needs root: it makes a user and a namespace"
        if os.environ.get("TOVRIK_LAB") == "required":
            sys.exit(f"{why} (TOVRIK_LAB=required)")
        print(f"[ RUN      ] RunShTest\nrun_sh_test.py: Skipped\n{why}\n\n[  SKIPPED ] RunShTest (0 ms)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
