"""End-to-end: FTPS against the built zelmftp with a certificate made by `zelmftpctl tls
generate`: curl (--ssl-reqd with the certificate as its CA: upload, download, resume, listing),
lftp (ftp:ssl-force, mirror both ways), Python's ftplib.FTP_TLS (PROT P transfers; without
session reuse its data connections are refused), "TLS Mode" 2, what a LAN attacker tries
(plaintext behind AUTH TLS, a broken handshake), and the earlier rules under TLS (throttle,
quota, ABOR, the masked PASS in the log).

Usage: e2e_tls_test.py BUILD_DIR
"""
import ftplib
import io
import os
import socket
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
if len(sys.argv) > 1:
    os.environ["ZELM_BUILD"] = sys.argv.pop(1)
from zelm_fixture import BUILD, ReusingFtpTls, ServerFixture, free_port, wait_for  # noqa: E402

ALL = 0x100000
NAME = "Grüße aus dem Café.txt"


class Tls(unittest.TestCase):
    def start(self, accounts=None, dwords=None, tls=True):
        server = ServerFixture(accounts or {"bob": ("secret", "bob", ALL)}, dwords=dwords,
                               tls=tls)
        self.addCleanup(self.stop, server)
        home = os.path.join(server.main, "bob")
        os.makedirs(home)
        return server, home

    def stop(self, server):
        status = server.stop()
        journal = server.journal()
        server.close()
        self.assertEqual(status, 0, journal[-3000:])

    def setUp(self):
        self.server, self.home = self.start()
        self.work = os.path.join(self.server.folder.name, "client")
        os.makedirs(self.work)

    def context(self, server=None):
        return ssl.create_default_context(cafile=(server or self.server).certificate)

    def ftps(self, server=None, reuse=True, login=True):
        server = server or self.server
        ftp = (ReusingFtpTls if reuse else ftplib.FTP_TLS)(context=self.context(server),
                                                            timeout=30)
        ftp.encoding = "utf-8"
        ftp.connect("127.0.0.1", server.port)
        self.addCleanup(ftp.close)
        if login:
            ftp.login("bob", "secret")  # AUTH TLS first
            ftp.prot_p()
        return ftp

    def test_curl_uploads_downloads_resumes_and_lists_over_tls(self):
        source = os.path.join(self.work, "up.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(700000))
        url = "ftp://bob:secret@127.0.0.1:%d/" % self.server.port

        def curl(*args):
            run = subprocess.run(["curl", "-sS", "--max-time", "60", "--ssl-reqd", "--cacert",
                                  self.server.certificate] + list(args),
                                 capture_output=True, timeout=90)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")
                             + self.server.journal()[-2000:])
            return run.stdout

        curl("-T", source, url + "up.bin")
        with open(os.path.join(self.home, "up.bin"), "rb") as a, open(source, "rb") as b:
            self.assertEqual(a.read(), b.read())
        fetched = os.path.join(self.work, "fetched.bin")
        curl("-o", fetched, url + "up.bin")
        with open(fetched, "r+b") as f:
            f.truncate(300000)
        curl("-C", "-", "-o", fetched, url + "up.bin")  # REST over TLS
        with open(fetched, "rb") as a, open(source, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertIn(b"up.bin", curl("-l", url))
        journal = self.server.journal()
        self.assertIn("AUTH TLS", journal)
        self.assertIn("PROT P", journal)
        self.assertNotIn("522", journal)

    def test_lftp_mirrors_both_ways_over_tls(self):
        local = os.path.join(self.work, "tree")
        os.makedirs(os.path.join(local, "sub dir"))
        for path, text in ((NAME, "eins"), ("sub dir/zwei.txt", "zwei" * 50000)):
            with open(os.path.join(local, path), "w") as f:
                f.write(text)
        script = ("set cmd:fail-exit yes; set net:max-retries 1; set ftp:ssl-force true; "
                  "set ftp:ssl-protect-data true; set ssl:ca-file %s; "
                  "mirror -R %s up; mirror up %s; quit"
                  % (self.server.certificate, local, os.path.join(self.work, "back")))
        run = subprocess.run(["lftp", "-u", "bob,secret", "-p", str(self.server.port), "-e",
                              script, "127.0.0.1"], capture_output=True, text=True,
                             errors="replace", timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr + self.server.journal()[-2000:])
        with open(os.path.join(self.work, "back", "sub dir", "zwei.txt")) as f:
            self.assertEqual(f.read(), "zwei" * 50000)
        with open(os.path.join(self.home, "up", NAME)) as f:
            self.assertEqual(f.read(), "eins")
        self.assertIn("PROT P", self.server.journal())

    def test_ftplib_transfers_need_the_control_sessions_tls_session(self):
        ftp = self.ftps()
        payload = os.urandom(1 << 20)
        ftp.storbinary("STOR " + NAME, io.BytesIO(payload))
        got = bytearray()
        ftp.retrbinary("RETR " + NAME, got.extend)
        self.assertEqual(bytes(got), payload)
        self.assertEqual([name for name, _ in ftp.mlsd()], [NAME])
        self.assertEqual(ftp.sock.version() in ("TLSv1.2", "TLSv1.3"), True)
        # SECURITY: a data connection that makes a TLS session of its own (ftplib's FTP_TLS,
        # or another PC) is refused: 522, nothing sent, nothing stored.
        plain = self.ftps(reuse=False)
        with self.assertRaises(ftplib.error_perm) as refused:
            plain.retrbinary("RETR " + NAME, lambda data: self.fail("data went out"))
        self.assertTrue(str(refused.exception).startswith("522"))
        try:
            plain.storbinary("STOR other.txt", io.BytesIO(b"x" * 1000))
            self.fail("a data connection of its own TLS session was taken")
        except ftplib.error_perm as refusal:
            reply = str(refusal)
        except OSError:  # the server closed it before ftplib's close_notify went out
            reply = plain.getline()
        self.assertTrue(reply.startswith("522"), reply)
        self.assertFalse(os.path.exists(os.path.join(self.home, "other.txt")))
        self.assertEqual(plain.voidcmd("NOOP"), "200 'NOOP': Command okay.")  # still in step
        self.assertIn("TLS session not resumed from the control connection",
                      self.server.journal())
        # Shutdown says farewell through TLS too.
        self.server.process.terminate()
        self.assertTrue(ftp.getline().startswith("421"))

    def test_plaintext_behind_auth_tls_is_no_command(self):
        raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        self.addCleanup(raw.close)
        reader = raw.makefile("rb")
        self.assertTrue(reader.readline().startswith(b"220"))
        # An attacker on the LAN appends commands to the customer's AUTH line in clear.
        raw.sendall(b"AUTH TLS\r\nUSER bob\r\nPASS secret\r\n")
        self.assertTrue(reader.readline().startswith(b"234"))
        tls = self.context().wrap_socket(raw, server_hostname="127.0.0.1")
        tls.sendall(b"NOOP\r\n")
        self.assertEqual(tls.recv(4096), b"530 Please login with USER and PASS.\r\n")
        journal = self.server.journal()
        self.assertNotIn("USER bob", journal)

    def test_a_broken_handshake_ends_that_connection_only(self):
        raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        self.addCleanup(raw.close)
        reader = raw.makefile("rb")
        reader.readline()
        raw.sendall(b"AUTH TLS\r\n")
        self.assertTrue(reader.readline().startswith(b"234"))
        raw.sendall(b"this is no ClientHello\r\n" * 4)
        self.assertEqual(raw.recv(4096)[:1] in (b"", b"\x15"), True)  # closed (or an alert)
        wait_for(lambda: "TLS handshake failed" in self.server.journal(), "the log line")
        ftp = self.ftps()  # everyone else goes on
        self.assertEqual(ftp.voidcmd("NOOP"), "200 'NOOP': Command okay.")

    def test_earlier_rules_hold_under_tls(self):
        server, home = self.start({"bob": ("secret", "bob", ALL, 300000, 0),
                                   "slow": ("secret", "bob", ALL, 0, 512)})
        ftp = self.ftps(server)
        # The quota: an upload past it is stopped (552) and removed.
        # The client may still be sending when the server cuts the connection at the limit.
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("STOR big.bin")
        try:
            conn.sendall(b"q" * 600000)
            conn.unwrap()
        except (ssl.SSLError, OSError):
            pass  # the server closed the data connection at the limit
        conn.close()
        final = ftp.getline()
        self.assertTrue(final.startswith("552"), final)
        self.assertEqual(ftp.sendcmd("NOOP"), "200 'NOOP': Command okay.")
        self.assertFalse(os.path.exists(os.path.join(home, "big.bin")))
        # ABOR during a protected download: 426, then 226, and the session stays in step.
        with open(os.path.join(home, "huge.bin"), "wb") as f:
            f.truncate(1 << 30)
        ftp.voidcmd("TYPE I")
        data = ftp.transfercmd("RETR huge.bin")
        self.assertGreater(len(data.recv(65536)), 0)
        started = time.monotonic()
        ftp.putcmd("ABOR")
        self.assertTrue(ftp.getline().startswith("426"))
        self.assertEqual(ftp.getline(), "226 ABOR command successful.")
        self.assertLess(time.monotonic() - started, 5)
        data.close()
        self.assertEqual(ftp.voidcmd("NOOP"), "200 'NOOP': Command okay.")
        # The throttle: 512 KiB/s is never exceeded through TLS.
        with open(os.path.join(home, "two.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        slow = ReusingFtpTls(context=self.context(server), timeout=30)
        self.addCleanup(slow.close)
        slow.connect("127.0.0.1", server.port)
        slow.login("slow", "secret")
        slow.prot_p()
        got = bytearray()
        started = time.monotonic()
        slow.retrbinary("RETR two.bin", got.extend)
        took = time.monotonic() - started
        self.assertEqual(len(got), 1 << 20)
        self.assertGreater(took, (1 << 20) / (512 * 1024) / 1.05, "faster than the limit")
        # The log shows AUTH TLS and never the password.
        journal = server.journal()
        self.assertIn("AUTH TLS", journal)
        self.assertIn("PASS ******", journal)
        self.assertNotIn("secret", journal)

    def test_the_implicit_port_starts_with_tls_and_protects_data_from_the_start(self):
        implicit = free_port()
        server, home = self.start(dwords={"Implicit TLS Port": implicit})
        self.assertIn("implicit FTPS on port %d" % implicit, server.journal())
        source = os.path.join(self.work, "imp.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(200000))
        url = "ftps://bob:secret@127.0.0.1:%d/" % implicit
        for args in (["-T", source, url + "imp.bin"], ["-l", url]):
            run = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert",
                                  server.certificate] + args, capture_output=True, timeout=90)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")
                             + server.journal()[-2000:])
        self.assertIn(b"imp.bin", run.stdout)
        with open(os.path.join(home, "imp.bin"), "rb") as a, open(source, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A client in clear on that port gets no greeting, only the end of its connection.
        clear = socket.create_connection(("127.0.0.1", implicit), timeout=30)
        self.addCleanup(clear.close)
        clear.sendall(b"USER bob\r\n")
        self.assertEqual(clear.recv(4096)[:1] in (b"", b"\x15"), True)
        wait_for(lambda: "TLS handshake failed" in server.journal(), "the log line")
        # ftplib on the implicit port: the TLS comes first, PROT P is in force already.
        context = self.context(server)
        raw = context.wrap_socket(socket.create_connection(("127.0.0.1", implicit), timeout=30),
                                  server_hostname="127.0.0.1")
        ftp = ReusingFtpTls(context=context, timeout=30)
        self.addCleanup(ftp.close)
        ftp.sock, ftp.af, ftp.host = raw, raw.family, "127.0.0.1"
        ftp.file = raw.makefile("r", encoding="utf-8")
        ftp._prot_p = True
        self.assertTrue(ftp.getresp().startswith("220"))
        ftp.login("bob", "secret", secure=False)
        self.assertEqual(ftp.nlst(), ["imp.bin"])

    def test_tls_mode_2_refuses_clear_logins_and_clear_data(self):
        server, home = self.start(dwords={"TLS Mode": 2})
        clear = server.client()
        self.addCleanup(clear.close)
        with self.assertRaises(ftplib.error_perm) as refused:
            clear.login("bob", "secret")
        self.assertIn("TLS required", str(refused.exception))
        ftp = self.ftps(server, login=False)
        ftp.login("bob", "secret")
        ftp.prot_c()
        with self.assertRaises(ftplib.error_perm) as clearData:
            ftp.storbinary("STOR c.txt", io.BytesIO(b"in clear"))
        self.assertTrue(str(clearData.exception).startswith("521"))
        self.assertFalse(os.path.exists(os.path.join(home, "c.txt")))
        ftp.prot_p()
        ftp.storbinary("STOR p.txt", io.BytesIO(b"protected"))
        with open(os.path.join(home, "p.txt"), "rb") as f:
            self.assertEqual(f.read(), b"protected")

    def test_without_a_usable_certificate_tls_is_off_and_the_log_says_why(self):
        server, _ = self.start(tls=False)
        self.assertIn("TLS off: no certificate configured", server.journal())
        ftp = server.client()
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.sendcmd("FEAT").find("AUTH TLS") < 0)
        with self.assertRaises(ftplib.error_perm) as unknown:
            ftp.sendcmd("AUTH TLS")
        self.assertTrue(str(unknown.exception).startswith("500"))
        # A key other users may read is not used.
        key = os.path.join(self.server.folder.name, "zelmftp-key.pem")
        os.chmod(key, 0o644)
        loose = ServerFixture({"bob": ("secret", "bob", ALL)},
                              strings={"TLS Certificate": self.server.certificate, "TLS Key": key})
        self.addCleanup(self.stop, loose)
        self.assertIn("TLS off: TLS Key %s is readable by other users" % key, loose.journal())


if __name__ == "__main__":
    unittest.main(verbosity=2)
