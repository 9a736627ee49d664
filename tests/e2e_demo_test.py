"""The demo script, run unattended (--check) twice on one state folder, as the README says.

Usage: e2e_demo_test.py BUILD_DIR
"""
import os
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


class Demo(unittest.TestCase):
    def run_demo(self, state, ftp_port, ms_port):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZELM_MSERVER_", "ZELMFTP_"))}
        return subprocess.run([DEMO, "--check", "--no-build", "--build", BUILD, "--state", state,
                               "--ftp-port", str(ftp_port), "--mserver-port", str(ms_port)],
                              capture_output=True, text=True, timeout=240, env=env)

    def test_runs_twice_on_the_same_state(self):
        with tempfile.TemporaryDirectory(prefix="zelm-demo-") as root:
            state = os.path.join(root, "demo-state")
            ms_port = free_port()
            first = self.run_demo(state, free_port(), ms_port)
            self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
            self.assertIn("created the account demo", first.stdout)
            self.assertIn("ftp://demo:demo@127.0.0.1:", first.stdout)
            self.assertIn("demo: check passed", first.stdout)

            # The second run reuses the accounts and settings. (A new FTP port: connections
            # the first run just closed may hold its port for a minute, which the script
            # would wait out.)
            second = self.run_demo(state, free_port(), ms_port)
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
            self.assertNotIn("created the account", second.stdout)
            self.assertIn("demo: check passed", second.stdout)

            # Both programs stopped cleanly: the daemon removed its control socket.
            self.assertFalse(os.path.exists(os.path.join(state, "mserver", "control.sock")))
            self.assertTrue(os.path.exists(os.path.join(state, "mserver", "accounts.db")))
            with open(os.path.join(state, "zelmftp.log")) as log:
                journal = log.read()
            self.assertIn("PASS ******", journal)
            self.assertNotIn("PASS demo", journal)


if __name__ == "__main__":
    unittest.main(verbosity=2)
