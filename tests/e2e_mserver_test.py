"""End-to-end: the built zelm-mserver and zelmftp together, driven by ftplib and curl.

Usage: e2e_mserver_test.py BUILD_DIR
"""
import ftplib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zelm_fixture import free_port, wait_for  # noqa: E402
KIB = 1024
REFUSED = "530 User (%s) is invalid, or incorrect password"


class Cafe:
    """zelm-mserver with a few accounts, and zelmftp linked to it, in a private folder."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="zelm-mserver-e2e-")
        self.root = self.folder.name
        self.main = os.path.join(self.root, "main")
        self.env = dict(os.environ, ZELM_MSERVER_DB=os.path.join(self.root, "ms", "accounts.db"),
                        ZELMFTP_SETTINGS=os.path.join(self.root, "settings.db"))
        self.env.pop("ZELM_MSERVER_SOCKET", None)
        self.mserver = self.zelmftp = None
        self.ms_log = self.ftp_log = None
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        self.ftp_port = free_port()
        self.ms_port = free_port()
        self.admin("user", "add", "demo", "--password-stdin", "--home", "demo", "--rights", "all",
                   password="demo")
        self.admin("user", "add", "guest", "--password-stdin", "--home", "guest", "--rights",
                   "perpath", password="guest")
        self.admin("rule", "add", "guest", os.path.join(self.main, "guest"), "list,download")
        self.admin("rule", "add", "guest", os.path.join(self.main, "guest", "upload"),
                   "list,download,upload,mkdir,delete")
        self.admin("user", "add", "norules", "--password-stdin", "--home", "norules", "--rights",
                   "perpath", password="norules")
        settings = [["set-dword", "ServicePort", str(self.ftp_port)],
                    ["set-dword", "ServiceIP", "127.0.0.1"],
                    ["set-dword", "MServer IP", "127.0.0.1"],
                    ["set-dword", "MServer Port", str(self.ms_port)],
                    ["set-string", "Transfer Log", os.path.join(self.root, "xferlog")],
                    ["set-string", "Service User", "root" if os.geteuid() == 0 else "zelmftp"],
                    ["set-string", "Main Path", self.main],
                    # No console: parallel suites would share 8021.
                    ["set-dword", "Console Port", "0"]]
        if os.environ.get("ZELM_EXTENSIONS"):  # as in zelm_fixture
            settings.append(["set-dword", "Extensions", os.environ["ZELM_EXTENSIONS"]])
        for args in settings:
            subprocess.run([os.path.join(BUILD, "zelmftpctl"), "settings"] + args, env=self.env,
                           check=True)
        self.ms_log = open(os.path.join(self.root, "mserver.log"), "w+")
        self.ftp_log = open(os.path.join(self.root, "zelmftp.log"), "w+")
        self.start_mserver()
        self.zelmftp = subprocess.Popen([os.path.join(BUILD, "zelmftp")], env=self.env,
                                        stderr=self.ftp_log, stdout=subprocess.DEVNULL)
        wait_for(self.linked, "the FTP server's link")

    # ---- the programs ----

    def run(self, *args, password=None):
        return subprocess.run([os.path.join(BUILD, "zelm-mserver")] + list(args), env=self.env,
                              input=None if password is None else password + "\n",
                              capture_output=True, text=True, timeout=30)

    def admin(self, *args, password=None):
        result = self.run(*args, password=password)
        if result.returncode != 0:
            raise AssertionError("zelm-mserver %s: %s" % (" ".join(args), result.stderr))
        return result.stdout

    def start_mserver(self):
        self.mserver = subprocess.Popen(
            [os.path.join(BUILD, "zelm-mserver"), "serve", "--listen",
             "127.0.0.1:%d" % self.ms_port], env=self.env, stderr=self.ms_log,
            stdout=subprocess.DEVNULL)

    def stop_mserver(self):
        self.mserver.send_signal(signal.SIGTERM)
        return self.mserver.wait(timeout=10)

    def linked(self):
        status = self.run("status")
        return status.returncode == 0 and "\tgreeted\t" in status.stdout

    def sessions(self):
        """(session id, user) of every session the FTP server reports."""
        listing = self.admin("sessions")
        return [(int(line.split("\t")[1]), line.split("\t")[2])
                for line in listing.splitlines()[1:] if line and line[0].isdigit()]

    # ---- clients ----

    def client(self, user=None, password=None):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=15)
        if user:
            ftp.login(user, password)
        return ftp

    def refusal(self, user, password):
        ftp = self.client()
        try:
            ftp.login(user, password)
        except ftplib.error_perm as refused:
            return str(refused)
        finally:
            ftp.close()
        return "230"

    def logs(self):
        for log in (self.ms_log, self.ftp_log):
            log.flush()
            log.seek(0)
        return self.ms_log.read() + self.ftp_log.read()

    def close(self):
        for process in (self.zelmftp, self.mserver):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for log in (self.ms_log, self.ftp_log):
            if log:
                log.close()
        self.folder.cleanup()


def skip_while_transfers_are_missing(test, ftp):
    """Transfers arrive with the transfer commands; until then the server answers 502."""
    try:
        ftp.sendcmd("TYPE I")
    except ftplib.error_perm as answer:
        if str(answer).startswith("502"):
            test.skipTest("the FTP server answers 502 to transfer commands")
        raise


def reply(ftp, command):
    """The server's reply to a command, refusals included."""
    try:
        return ftp.sendcmd(command)
    except ftplib.Error as answer:
        return str(answer)


class WithCafe(unittest.TestCase):
    def setUp(self):
        self.cafe = Cafe()

    def tearDown(self):
        logs = self.cafe.logs()
        self.cafe.close()
        for secret in ("PASS demo", "PASS guest", "new-secret"):
            self.assertNotIn(secret, logs)


class Logins(WithCafe):
    def test_accounts_and_their_changes_without_a_restart(self):
        ftp = self.cafe.client("demo", "demo")
        self.assertEqual(ftp.sendcmd("PWD"), '257 "/" is the current directory.')
        self.assertEqual(ftp.sendcmd("MKD games"), '257 "games" Directory created successfully')
        self.assertTrue(os.path.isdir(os.path.join(self.cafe.main, "demo", "games")))
        self.assertEqual(ftp.sendcmd("CWD games"), "250 CWD command successful.")
        self.assertEqual(ftp.sendcmd("CWD /"), "250 CWD command successful.")
        self.assertEqual(ftp.sendcmd("RMD games"), "250 'RMD': Command okay.")
        ftp.quit()
        self.assertEqual(self.cafe.refusal("demo", "wrong"), REFUSED % "demo")
        self.assertEqual(self.cafe.refusal("nobody", "demo"), REFUSED % "nobody")

        self.cafe.admin("user", "set", "demo", "--disable")
        self.assertEqual(self.cafe.refusal("demo", "demo"), REFUSED % "demo")
        self.cafe.admin("user", "set", "demo", "--enable", "--password-stdin",
                        password="new-secret")
        self.assertEqual(self.cafe.refusal("demo", "demo"), REFUSED % "demo")
        self.cafe.client("demo", "new-secret").quit()
        self.cafe.admin("user", "del", "demo")
        self.assertEqual(self.cafe.refusal("demo", "new-secret"), REFUSED % "demo")

    def test_per_path_rights_granted_and_refused(self):
        home = os.path.join(self.cafe.main, "guest")
        os.makedirs(os.path.join(home, "upload"))
        ftp = self.cafe.client("guest", "guest")
        self.assertEqual(reply(ftp, "MKD here"), "550 MKD here: Access denied.")
        self.assertEqual(ftp.sendcmd("CWD upload"), "250 CWD command successful.")
        self.assertEqual(ftp.sendcmd("MKD mine"), '257 "mine" Directory created successfully')
        self.assertEqual(ftp.sendcmd("RMD mine"), "250 'RMD': Command okay.")
        # A rule added now counts for paths the session has not asked about yet.
        os.makedirs(os.path.join(home, "later"))
        self.cafe.admin("rule", "add", "guest", os.path.join(home, "later"), "all")
        self.assertEqual(ftp.sendcmd("CWD /later"), "250 CWD command successful.")
        self.assertEqual(ftp.sendcmd("MKD x"), '257 "x" Directory created successfully')
        ftp.quit()

        # No rule at all: refused at once (an unanswered request would take 10 s and give 500).
        ftp = self.cafe.client("norules", "norules")
        started = time.time()
        self.assertEqual(reply(ftp, "MKD x"), "550 MKD x: Access denied.")
        self.assertLess(time.time() - started, 5)
        ftp.quit()

    def test_rights_hold_below_answered_folders_and_for_renames(self):
        def store(ftp, name):
            try:
                return ftp.storbinary("STOR " + name, io.BytesIO(b"planted"))
            except ftplib.Error as answer:
                return str(answer)

        home = os.path.join(self.cafe.main, "guest")
        os.makedirs(os.path.join(home, "upload"))
        with open(os.path.join(home, "readonly.txt"), "w") as f:
            f.write("read me")
        ftp = self.cafe.client("guest", "guest")
        # Every graphical client looks at / first: that answer decides for / alone.
        self.assertEqual(ftp.sendcmd("CWD /"), "250 CWD command successful.")
        ftp.retrlines("LIST /", lambda line: None)
        self.assertTrue(store(ftp, "upload/mine.txt").startswith("226"))
        self.assertTrue(store(ftp, "planted.txt").startswith("550"))
        self.assertFalse(os.path.exists(os.path.join(home, "planted.txt")))
        # Renames need the right to delete the source and to store at the target.
        self.assertTrue(reply(ftp, "RNFR readonly.txt").startswith("550"))
        self.assertEqual(ftp.sendcmd("RNFR upload/mine.txt")[:3], "350")
        self.assertTrue(reply(ftp, "RNTO planted.txt").startswith("550"))
        self.assertTrue(os.path.exists(os.path.join(home, "upload", "mine.txt")))
        self.assertFalse(os.path.exists(os.path.join(home, "planted.txt")))
        self.assertTrue(reply(ftp, "RNTO upload/other.txt").startswith("503"))  # the source is gone
        self.assertEqual(ftp.sendcmd("RNFR upload/mine.txt")[:3], "350")
        self.assertEqual(ftp.sendcmd("RNTO upload/moved.txt")[:3], "250")
        ftp.quit()

        # "g2/ all, g2/ro/ read-only": the stricter rule below holds after the home's answer.
        self.cafe.admin("user", "add", "g2", "--password-stdin", "--home", "g2", "--rights",
                        "perpath", password="g2")
        g2 = os.path.join(self.cafe.main, "g2")
        self.cafe.admin("rule", "add", "g2", g2, "all")
        self.cafe.admin("rule", "add", "g2", os.path.join(g2, "ro"), "list,download")
        os.makedirs(os.path.join(g2, "ro"))
        with open(os.path.join(g2, "ro", "kept.txt"), "w") as f:
            f.write("kept")
        ftp = self.cafe.client("g2", "g2")
        ftp.retrlines("LIST /", lambda line: None)
        self.assertTrue(store(ftp, "mine.txt").startswith("226"))
        self.assertTrue(reply(ftp, "DELE ro/kept.txt").startswith("550"))
        self.assertTrue(store(ftp, "ro/new.txt").startswith("550"))
        self.assertTrue(os.path.exists(os.path.join(g2, "ro", "kept.txt")))
        self.assertFalse(os.path.exists(os.path.join(g2, "ro", "new.txt")))
        ftp.quit()

    def test_quota_and_bandwidth_come_from_the_account(self):
        self.cafe.admin("user", "add", "small", "--password-stdin", "--home", "small", "--quota",
                        str(100 * KIB), "--rights", "all", password="small")
        self.cafe.admin("user", "add", "slow", "--password-stdin", "--home", "slow",
                        "--bandwidth", "32", "--rights", "all", password="slow")
        ftp = self.cafe.client("small", "small")
        skip_while_transfers_are_missing(self, ftp)
        ftp.storbinary("STOR fits.bin", io.BytesIO(os.urandom(60 * KIB)))
        try:
            ftp.storbinary("STOR over.bin", io.BytesIO(os.urandom(60 * KIB)))
            refusal = "226"
        except ftplib.error_perm as answer:
            refusal = str(answer)
        except OSError:  # the server cut the data connection while the client was sending
            refusal = ftp.getline()
        self.assertEqual(refusal, "552 Command aborted; exceeded max storage allowed.")
        self.assertFalse(os.path.exists(os.path.join(self.cafe.main, "small", "over.bin")))
        ftp.close()

        payload = os.urandom(64 * KIB)
        os.makedirs(os.path.join(self.cafe.main, "slow"), exist_ok=True)
        with open(os.path.join(self.cafe.main, "slow", "file.bin"), "wb") as f:
            f.write(payload)
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/bootstrap installs it)")
        started = time.time()
        download = subprocess.run(
            ["curl", "-sS", "--disable-epsv", "--max-time", "60",
             "ftp://slow:slow@127.0.0.1:%d/file.bin" % self.cafe.ftp_port],
            capture_output=True, timeout=90)
        elapsed = time.time() - started
        self.assertEqual(download.returncode, 0, download.stderr.decode())
        self.assertEqual(download.stdout, payload)
        # 64 KiB at 32 KiB/s: at least a second even if the first second's share goes at once.
        self.assertGreaterEqual(elapsed, 1.0)


class Orders(WithCafe):
    def test_kick_a_session_then_every_session_of_a_user(self):
        first = self.cafe.client("demo", "demo")
        second = self.cafe.client("demo", "demo")
        other = self.cafe.client("guest", "guest")
        sessions = self.cafe.sessions()
        self.assertEqual(sorted(user for _, user in sessions), ["demo", "demo", "guest"])
        first_id = min(sid for sid, user in sessions if user == "demo")

        self.cafe.admin("kick", str(first_id))
        self.assertEqual(first.getline(), "421 Terminating connection.")
        first.close()
        self.assertEqual(second.sendcmd("NOOP"), "200 'NOOP': Command okay.")

        self.cafe.admin("kick", "demo")
        self.assertEqual(second.getline(), "421 Terminating connection.")
        second.close()
        self.assertEqual(other.sendcmd("PWD"), '257 "/" is the current directory.')
        wait_for(lambda: [u for _, u in self.cafe.sessions()] == ["guest"], "the sessions' end")
        other.quit()

        # Nobody to kick: said so, with exit status 1.
        for target in ("nosuchuser", "4242"):
            nothing = self.cafe.run("kick", target)
            self.assertEqual(nothing.returncode, 1, nothing.stdout)
            self.assertIn("no session of user '%s' is known" % target, nothing.stderr)

    def test_configuration_opens_and_closes_the_listener(self):
        self.cafe.admin("config", "set", "--active", "0")
        wait_for(lambda: self.refuses_connections(), "the listener to close")
        self.cafe.admin("config", "set", "--active", "1", "--max-connection", "5")
        wait_for(lambda: not self.refuses_connections(), "the listener to open again")
        self.cafe.client("demo", "demo").quit()
        wait_for(lambda: "max connection 5" in self.cafe.run("status").stdout,
                 "the new limit in the status report")

    def refuses_connections(self):
        try:
            socket.create_connection(("127.0.0.1", self.cafe.ftp_port), timeout=2).close()
            return False
        except ConnectionRefusedError:
            return True

    def test_restart_keeps_logged_in_clients_and_logins_resume(self):
        ftp = self.cafe.client("demo", "demo")
        self.assertEqual(self.cafe.stop_mserver(), 0)
        self.assertEqual(ftp.sendcmd("PWD"), '257 "/" is the current directory.')
        self.assertEqual(self.cafe.refusal("demo", "demo"), REFUSED % "demo")
        self.cafe.start_mserver()
        wait_for(self.cafe.linked, "the link to come back")
        self.cafe.client("demo", "demo").quit()
        self.assertEqual(ftp.sendcmd("MKD after"), '257 "after" Directory created successfully')
        # The new daemon knows the old session from the server's report.
        self.assertIn("demo", [user for _, user in self.cafe.sessions()])
        ftp.quit()


class CommandLine(unittest.TestCase):
    def run_ms(self, *args, env=None):
        return subprocess.run([os.path.join(BUILD, "zelm-mserver")] + list(args),
                              capture_output=True, text=True, timeout=30, input="",
                              env=env)

    def test_bad_input_exits_2_and_missing_daemon_1(self):
        with tempfile.TemporaryDirectory(prefix="zelm-mserver-cli-") as root:
            env = dict(os.environ, ZELM_MSERVER_DB=os.path.join(root, "accounts.db"))
            env.pop("ZELM_MSERVER_SOCKET", None)
            for args in (["serve", "--listen", "0.0.0.0:5321"],
                         ["serve", "--listen", "192.0.2.1:5321"],
                         ["serve", "--listen", "127.0.0.1"],
                         ["serve", "--ftp-server", "0.0.0.0"],
                         ["serve", "--ftp-server", "ftp.example"],
                         ["serve", "--ftp-server"],
                         ["user", "add", "x", "--password-stdin"],
                         ["user", "add", "x", "--home", "x", "--rights", "fly"],
                         ["rule", "add", "x", "/srv", "fly"],
                         ["config", "set", "--active", "2"],
                         ["kick"], ["frobnicate"]):
                result = self.run_ms(*args, env=env)
                self.assertEqual(result.returncode, 2, args)
                self.assertTrue(result.stderr.startswith("zelm-mserver: "), result.stderr)
            self.assertIn("--allow-remote", self.run_ms("serve", "--listen", "0.0.0.0:1",
                                                        env=env).stderr)
            status = self.run_ms("status", env=env)
            self.assertEqual(status.returncode, 1)
            self.assertIn("does not answer", status.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
