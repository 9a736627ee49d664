"""End-to-end: today's clients against the built zelmftp with "Extensions" on (the default):
curl (EPSV, -R keeping the time, --ftp-create-dirs, -C - both ways), lftp (ls -la, mirror,
interrupted gets resumed, UTF-8 names with and without OPTS UTF8), Python's ftplib (MLSD,
MDTM/MFMT, abort() during a large download and during uploads), a BSD-style ABOR sent with Telnet
IP and an urgent Data Mark, rclone's FTP backend (copy, sync, lsl, check, moveto, delete),
ncftpput/ncftpget -R, and the npm package basic-ftp (tests/clients/). Names carry blanks and
UTF-8.

Usage: e2e_clients_test.py BUILD_DIR
"""
import calendar
import ftplib
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
if len(sys.argv) > 1:
    os.environ["ZELM_BUILD"] = sys.argv.pop(1)
from zelm_fixture import ServerFixture  # noqa: E402

ALL = 0x100000
NAME = "Ärger mit Leerzeichen.txt"


class Clients(unittest.TestCase):
    def setUp(self):
        self.server = ServerFixture({"bob": ("secret", "bob", ALL)})
        self.home = os.path.join(self.server.main, "bob")
        os.makedirs(self.home)
        self.work = os.path.join(self.server.folder.name, "client")
        os.makedirs(self.work)
        self.url = "ftp://bob:secret@127.0.0.1:%d/" % self.server.port

    def tearDown(self):
        status = self.server.stop()
        journal = self.server.journal()
        self.server.close()
        self.assertEqual(status, 0, journal[-3000:])

    def ftp(self):
        ftp = self.server.client()
        ftp.encoding = "utf-8"
        ftp.login("bob", "secret")
        self.addCleanup(ftp.close)
        return ftp

    def curl(self, *args):
        run = subprocess.run(["curl", "-sS", "--max-time", "60"] + list(args),
                             capture_output=True, text=True, timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr + self.server.journal()[-2000:])
        return run.stdout

    def test_curl_uses_epsv_keeps_times_makes_folders_and_resumes(self):
        source = os.path.join(self.work, "up.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(300000))
        self.curl("-T", source, "--ftp-create-dirs", self.url + "new%20dir/sub/up.bin")
        stored = os.path.join(self.home, "new dir", "sub", "up.bin")
        with open(stored, "rb") as a, open(source, "rb") as b:
            self.assertEqual(a.read(), b.read())
        journal = self.server.journal()
        self.assertIn("EPSV", journal)
        self.assertIn("229 Entering Extended Passive Mode", journal)
        self.assertNotIn("227 Entering Passive Mode", journal)

        # -R keeps the server's time, which curl asks with MDTM.
        os.utime(stored, (1000000000, 1000000000))
        fetched = os.path.join(self.work, "fetched.bin")
        self.curl("-R", "-o", fetched, self.url + "new%20dir/sub/up.bin")
        self.assertEqual(int(os.stat(fetched).st_mtime), 1000000000)

        # -C - resumes a cut download from where the local file ends.
        with open(fetched, "r+b") as f:
            f.truncate(100000)
        self.curl("-C", "-", "-o", fetched, self.url + "new%20dir/sub/up.bin")
        with open(fetched, "rb") as a, open(source, "rb") as b:
            self.assertEqual(a.read(), b.read())

        # -C - -T resumes a cut upload from the size the server reports.
        with open(stored, "r+b") as f:
            f.truncate(120000)
        self.curl("-C", "-", "-T", source, self.url + "new%20dir/sub/up.bin")
        with open(stored, "rb") as a, open(source, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_ftplib_mlsd_times_and_utf8_names(self):
        with open(os.path.join(self.home, NAME), "wb") as f:
            f.write(b"12345")
        os.mkdir(os.path.join(self.home, "a folder"))
        ftp = self.ftp()
        self.assertIn("UTF8", ftp.sendcmd("FEAT"))
        facts = dict(ftp.mlsd(facts=["type", "size", "modify", "perm"]))
        self.assertEqual(facts[NAME]["type"], "file")
        self.assertEqual(facts[NAME]["size"], "5")
        self.assertEqual(facts["a folder"]["type"], "dir")
        self.assertEqual(ftp.sendcmd("MFMT 20200229123456 " + NAME),
                         "213 Modify=20200229123456; " + NAME)
        self.assertEqual(ftp.sendcmd("MDTM " + NAME), "213 20200229123456")
        self.assertEqual(dict(ftp.mlsd())[NAME]["modify"], "20200229123456")
        self.assertEqual(int(os.stat(os.path.join(self.home, NAME)).st_mtime),
                         calendar.timegm((2020, 2, 29, 12, 34, 56)))
        self.assertEqual(ftp.nlst(), sorted([NAME, "a folder"], key=str.lower))

    def test_ftplib_abort_stops_a_large_download_at_once(self):
        big = os.path.join(self.home, "big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)  # 1 GiB, sparse
        ftp = self.ftp()
        ftp.voidcmd("TYPE I")
        data = ftp.transfercmd("RETR big.bin")
        self.assertGreater(len(data.recv(65536)), 0)
        started = time.monotonic()
        reply = ftp.abort()  # ABOR as urgent data
        self.assertTrue(reply.startswith("426"), reply)
        self.assertTrue(ftp.getresp().startswith("226"))
        took = time.monotonic() - started
        data.close()
        self.assertLess(took, 5, "the download stopped within %.3f s" % took)
        self.assertEqual(ftp.sendcmd("NOOP"), "200 'NOOP': Command okay.")  # still in step

    def test_ftplib_abort_during_an_upload_keeps_the_partial_file_rules(self):
        ftp = self.ftp()
        ftp.voidcmd("TYPE I")
        # (name, what was there, REST offset, what stays after the ABOR)
        cases = (("fresh.bin", None, None, None),
                 ("old.bin", b"old contents", None, b"old contents"),
                 ("resumed.bin", b"first part|", 11, b"first part|"))
        for name, before, offset, after in cases:
            with self.subTest(name):
                path = os.path.join(self.home, name)
                if before is not None:
                    with open(path, "wb") as f:
                        f.write(before)
                data = ftp.transfercmd("STOR " + name, offset)
                data.sendall(b"x" * 300000)  # the client never ends the upload itself
                reply = ftp.abort()
                self.assertTrue(reply.startswith("426"), reply)
                self.assertEqual(ftp.getresp(), "226 ABOR command successful.")
                data.close()
                self.assertEqual(ftp.sendcmd("NOOP"), "200 'NOOP': Command okay.")
                if after is None:
                    self.assertFalse(os.path.exists(path))
                else:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), after)

    def test_an_abor_with_telnet_interrupt_and_synch_is_an_abor(self):
        ftp = self.ftp()
        ftp.sendcmd("PASV")  # a data connection is awaited by the RETR below
        with open(os.path.join(self.home, "f.txt"), "w") as f:
            f.write("x")
        ftp.putcmd("RETR f.txt")
        self.assertTrue(ftp.getresp().startswith("150"))
        raw = ftp.sock
        raw.sendall(b"\xff\xf4\xff")  # IAC IP IAC
        raw.send(b"\xf2", socket.MSG_OOB)  # DM as urgent data
        raw.sendall(b"ABOR\r\n")
        self.assertTrue(ftp.getmultiline().startswith("426"))
        self.assertTrue(ftp.getmultiline().startswith("226"))
        self.assertEqual(ftp.sendcmd("NOOP"), "200 'NOOP': Command okay.")
        self.assertNotIn("425", self.server.journal())  # the wait was given up

    def lftp(self, script, server=None):
        server = server or self.server
        script = ("set cmd:fail-exit yes; set net:max-retries 1; set ftp:ssl-allow no; %s; quit"
                  % script)
        run = subprocess.run(["lftp", "-u", "bob,secret", "-p", str(server.port), "-e", script,
                              "127.0.0.1"], capture_output=True, text=True, errors="replace",
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr + server.journal()[-2000:])
        return run.stdout

    def test_lftp_interrupted_gets_are_aborted_in_step_and_resumed(self):
        with open(os.path.join(self.home, "big.bin"), "wb") as f:
            f.truncate(1 << 30)  # 1 GiB, sparse
        middle = os.urandom(4 << 20)
        with open(os.path.join(self.home, "mid.bin"), "wb") as f:
            f.write(middle)
        # "kill" interrupts a job as Ctrl-C does: lftp sends ABOR and goes on in the session.
        started = time.monotonic()
        said = self.lftp("set net:limit-rate 256K; lcd %s; get big.bin &; sleep 1; kill all; "
                         "sleep 1; quote NOOP; get mid.bin &; sleep 2; kill all; sleep 1; "
                         "set net:limit-rate 0; get -c mid.bin" % self.work)
        took = time.monotonic() - started
        self.assertIn("200 'NOOP': Command okay.", said)  # the NOOP's own reply
        with open(os.path.join(self.work, "mid.bin"), "rb") as f:
            self.assertEqual(f.read(), middle)
        journal = self.server.journal()
        self.assertIn("(bob): ABOR", journal)
        self.assertIn("(bob): REST ", journal)
        # At 256 KiB/s the 1 GiB would take more than an hour; the sleeps take 5 s.
        self.assertLess(took, 60)

    def test_lftp_with_and_without_utf8_on_both_code_pages(self):
        # (the server's "Code Page", lftp's settings): lftp's own names are UTF-8 throughout.
        cases = ((1252, "set ftp:use-utf8 off; set ftp:charset cp1252"),  # a cp1252 client
                 (1252, "set ftp:use-utf8 on"),  # OPTS UTF8 ON
                 (0, "set ftp:use-utf8 off"))  # bytes pass unchanged
        with open(os.path.join(self.work, NAME), "w") as f:
            f.write("x")
        for codePage, settings in cases:
            with self.subTest(codePage=codePage, settings=settings):
                server = ServerFixture({"bob": ("secret", "bob", ALL)},
                                       dwords={"Code Page": codePage})
                self.addCleanup(server.close)
                home = os.path.join(server.main, "bob")
                os.makedirs(home)
                listed = self.lftp("%s; lcd %s; put '%s'; cls -1" % (settings, self.work, NAME),
                                   server)
                self.assertEqual(os.listdir(home), [NAME])
                self.assertEqual(listed, NAME + "\n")
                self.assertEqual(server.stop(), 0)

    def test_lftp_lists_with_options_and_mirrors_both_ways(self):
        local = os.path.join(self.work, "tree")
        os.makedirs(os.path.join(local, "deep dir"))
        for path, text in ((NAME, "one"), ("deep dir/two.txt", "two")):
            with open(os.path.join(local, path), "w") as f:
                f.write(text)
        listed = self.lftp("mirror -R %s up; ls -la up; mirror up %s"
                           % (local, os.path.join(self.work, "back")))
        self.assertIn(NAME, listed)
        self.assertIn("deep dir", listed)
        with open(os.path.join(self.work, "back", "deep dir", "two.txt")) as f:
            self.assertEqual(f.read(), "two")
        with open(os.path.join(self.home, "up", NAME)) as f:
            self.assertEqual(f.read(), "one")

    def test_basic_ftp_from_npm(self):
        clients = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clients")
        if not os.path.isdir(os.path.join(clients, "node_modules", "basic-ftp")):
            self.fail("tests/clients/node_modules is missing: run scripts/bootstrap")
        with open(os.path.join(self.work, NAME), "w") as f:
            f.write("von basic-ftp")
        run = subprocess.run(["node", os.path.join(clients, "basic_ftp_scenario.mjs"),
                              str(self.server.port), self.work, NAME], cwd=clients,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr + self.server.journal()[-2000:])
        seen = json.loads(run.stdout)
        self.assertEqual([f["name"] for f in seen["listed"]], [NAME])
        self.assertEqual(seen["listed"][0]["size"], len("von basic-ftp"))
        self.assertIsNotNone(seen["listed"][0]["modifiedAt"])  # from MLSD's modify fact
        self.assertEqual(seen["after"], ["tief"])
        with open(os.path.join(self.work, "back.txt")) as f:
            self.assertEqual(f.read(), "von basic-ftp")
        self.assertIn("MLSD", self.server.journal())

    def test_rclone_copies_syncs_checks_moves_and_deletes(self):
        obscured = subprocess.run(["rclone", "obscure", "secret"], capture_output=True,
                                  text=True, check=True).stdout.strip()
        remote = ":ftp,host=127.0.0.1,port=%d,user=bob,pass=%s:" % (self.server.port, obscured)
        local = os.path.join(self.work, "tree")
        os.makedirs(os.path.join(local, "sub dir"))
        for path, text in ((NAME, "eins"), ("sub dir/zwei.txt", "zwei")):
            with open(os.path.join(local, path), "w") as f:
                f.write(text)

        def rclone(*args):
            run = subprocess.run(["rclone", "--config", "/dev/null", "--low-level-retries", "1",
                                  "--retries", "1"] + list(args),
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, " ".join(args) + "\n" + run.stderr
                             + self.server.journal()[-2000:])
            return run.stdout

        rclone("copy", local, remote + "copy")
        self.assertIn(NAME, rclone("lsl", remote + "copy"))
        rclone("check", local, remote + "copy")
        os.remove(os.path.join(local, NAME))
        rclone("sync", local, remote + "copy")
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "copy"))), ["sub dir"])
        rclone("moveto", remote + "copy/sub dir/zwei.txt", remote + "moved.txt")
        with open(os.path.join(self.home, "moved.txt")) as f:
            self.assertEqual(f.read(), "zwei")
        rclone("delete", remote + "moved.txt")
        self.assertFalse(os.path.exists(os.path.join(self.home, "moved.txt")))

    def test_ncftp_puts_and_gets_trees(self):
        local = os.path.join(self.work, "ncftp tree")
        os.makedirs(os.path.join(local, "inner"))
        with open(os.path.join(local, "inner", NAME), "w") as f:
            f.write("per ncftp")
        common = ["-u", "bob", "-p", "secret", "-P", str(self.server.port), "-t", "30"]
        put = subprocess.run(["ncftpput"] + common + ["-R", "127.0.0.1", "/", local],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(put.returncode, 0, put.stdout + put.stderr)
        with open(os.path.join(self.home, "ncftp tree", "inner", NAME)) as f:
            self.assertEqual(f.read(), "per ncftp")
        back = os.path.join(self.work, "back")
        os.makedirs(back)
        get = subprocess.run(["ncftpget"] + common + ["-R", "127.0.0.1", back, "/ncftp tree"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(get.returncode, 0, get.stdout + get.stderr)
        with open(os.path.join(back, "ncftp tree", "inner", NAME)) as f:
            self.assertEqual(f.read(), "per ncftp")


if __name__ == "__main__":
    unittest.main(verbosity=2)
