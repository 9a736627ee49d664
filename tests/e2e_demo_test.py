"""The demo script, run unattended (--check) twice on one state folder, as the README says.

Usage: e2e_demo_test.py BUILD_DIR
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "demo")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def held_port(port=0):
    """A socket that listens on 127.0.0.1:`port` (0: any), or None when the port is taken."""
    s = socket.socket()
    # As servers bind: a connection of an earlier run in TIME_WAIT does not count.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    s.listen()
    return s


class Demo(unittest.TestCase):
    def run_demo(self, state, ftp_port, ms_port, *options):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZELM_MSERVER_", "ZELMFTP_"))}
        return subprocess.run([DEMO, "--check", "--no-build", "--build", BUILD, "--state", state,
                               "--ftp-port", str(ftp_port), "--mserver-port", str(ms_port)]
                              + list(options), capture_output=True, text=True, timeout=240,
                              env=env)

    def test_runs_twice_on_the_same_state(self):
        with tempfile.TemporaryDirectory(prefix="zelm-demo-") as root:
            state = os.path.join(root, "demo-state")
            ms_port = free_port()
            # Port 8021 taken (by this test, or by whatever holds it already): the console
            # goes elsewhere, and the demo prints where.
            held = held_port(8021)
            try:
                first = self.run_demo(state, free_port(), ms_port)
            finally:
                if held:
                    held.close()
            self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
            self.assertIn("created the account demo", first.stdout)
            self.assertIn("ftp://demo:demo@127.0.0.1:", first.stdout)
            self.assertIn("demo: check passed", first.stdout)
            # The address printed is the one the service says its console took.
            said = re.search(r"demo: the control console listens on (http://127\.0\.0\.1:(\d+)/)",
                             first.stdout)
            self.assertTrue(said, first.stdout)
            console, port = said.group(1), said.group(2)
            with open(os.path.join(state, "zelmftp.log")) as log:
                self.assertIn("zelmftp: console on " + console + "\n", log.read())
            self.assertIn("Control console:   " + console + "\n", first.stdout)
            self.assertIn(console + "login?", first.stdout)
            if held:  # (another test's server may hold 8021 for a while instead)
                self.assertNotEqual(port, "8021")
                self.assertIn("port 8021 is taken; the console uses port " + port, first.stdout)

            # The second run reuses the accounts and settings. (A new FTP port: connections
            # the first run just closed may hold its port for a minute, which the script
            # would wait out.) The console port it is given is taken: it says so, and FTP is
            # served all the same.
            held = held_port()
            try:
                port = held.getsockname()[1]
                second = self.run_demo(state, free_port(), ms_port, "--console-port", str(port))
            finally:
                held.close()
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
            self.assertNotIn("created the account", second.stdout)
            self.assertIn("demo: check passed", second.stdout)
            self.assertIn("Control console:   not running on 127.0.0.1:%d (" % port,
                          second.stdout)
            self.assertNotIn("listens on", second.stdout)

            # Both programs stopped cleanly: the daemon removed its control socket.
            self.assertFalse(os.path.exists(os.path.join(state, "mserver", "control.sock")))
            self.assertTrue(os.path.exists(os.path.join(state, "mserver", "accounts.db")))
            with open(os.path.join(state, "zelmftp.log")) as log:
                journal = log.read()
            self.assertIn("PASS ******", journal)
            self.assertNotIn("PASS demo", journal)


if __name__ == "__main__":
    unittest.main(verbosity=2)
