"""End-to-end transfers: the built zelmftp with curl, lftp and Python's ftplib.

Usage: e2e_transfer_test.py BUILD_DIR
"""
import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
if len(sys.argv) > 1:
    os.environ["ZELM_BUILD"] = sys.argv.pop(1)
from zelm_fixture import ServerFixture  # noqa: E402

KIB = 1024
ALL = 0x100000
QUOTA_REPLY = "552 Command aborted; exceeded max storage allowed."


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Transfers(unittest.TestCase):
    def setUp(self):
        self.server = ServerFixture({"bob": ("secret", "bob", ALL),
                                     "quota": ("secret", "quota", ALL, 1000 * KIB)})
        self.home = os.path.join(self.server.main, "bob")
        self.work = os.path.join(self.server.folder.name, "client")
        os.makedirs(self.work)

    def tearDown(self):
        status = self.server.stop()
        journal = self.server.journal()
        self.server.close()
        self.assertEqual(status, 0, journal[-3000:])

    def url(self, path="", user="bob"):
        return "ftp://%s:secret@127.0.0.1:%d/%s" % (user, self.server.port, path)

    def curl(self, *args):
        run = subprocess.run(["curl", "-sS", "--disable-epsv", "--max-time", "30"] + list(args),
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        return run.stdout

    def local(self, name, size):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def test_curl_passive_active_resume_list_and_create_dirs(self):
        source = self.local("big.bin", 3 * 1024 * KIB + 17)
        self.curl("-T", source, self.url("big.bin"))
        self.assertEqual(digest(os.path.join(self.home, "big.bin")), digest(source))
        back = os.path.join(self.work, "back.bin")
        self.curl("-o", back, self.url("big.bin"))
        self.assertEqual(digest(back), digest(source))
        active = os.path.join(self.work, "active.bin")
        self.curl("--ftp-port", "127.0.0.1", "--disable-eprt", "-o", active, self.url("big.bin"))
        self.assertEqual(digest(active), digest(source))
        self.curl("--ftp-port", "127.0.0.1", "--disable-eprt", "-T", source, self.url("up2.bin"))
        self.assertEqual(digest(os.path.join(self.home, "up2.bin")), digest(source))
        # Resume a download cut short, and an upload cut short.
        partial = os.path.join(self.work, "partial.bin")
        with open(source, "rb") as f, open(partial, "wb") as out:
            out.write(f.read(1000000))
        self.curl("-C", "-", "-o", partial, self.url("big.bin"))
        self.assertEqual(digest(partial), digest(source))
        with open(source, "rb") as f, open(os.path.join(self.home, "resumed.bin"), "wb") as out:
            out.write(f.read(777777))
        self.curl("-C", "-", "-T", source, self.url("resumed.bin"))
        self.assertEqual(digest(os.path.join(self.home, "resumed.bin")), digest(source))
        names = self.curl("--list-only", self.url()).decode().split()
        self.assertEqual(sorted(names), ["big.bin", "resumed.bin", "up2.bin"])
        self.curl("--ftp-create-dirs", "-T", source, self.url("a/b/c/deep.bin"))
        self.assertEqual(digest(os.path.join(self.home, "a/b/c/deep.bin")), digest(source))

    def test_ftplib_transfers_listing_rename_delete_and_rest(self):
        ftp = self.server.client()
        ftp.login("bob", "secret")
        data = os.urandom(200000)
        self.assertEqual(ftp.storbinary("STOR f.bin", io.BytesIO(data)), "226 Transfer complete.")
        out = io.BytesIO()
        self.assertEqual(ftp.retrbinary("RETR f.bin", out.write), "226 Transfer complete.")
        self.assertEqual(out.getvalue(), data)
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertEqual(len(lines), 1)
        fields = lines[0].split()
        self.assertEqual((fields[0], fields[4], fields[8]), ("-rwxrwxrwx", "200000", "f.bin"))
        self.assertEqual(len(lines[0]) - len("f.bin"), 59)
        self.assertEqual(ftp.nlst(), ["f.bin"])
        self.assertEqual(ftp.sendcmd("SIZE f.bin"), "213 200000")
        out = io.BytesIO()
        ftp.retrbinary("RETR f.bin", out.write, rest=150000)
        self.assertEqual(out.getvalue(), data[150000:])
        out = io.BytesIO()
        ftp.retrbinary("RETR f.bin", out.write)  # the restart marker served one transfer only
        self.assertEqual(out.getvalue(), data)
        self.assertEqual(ftp.sendcmd("RNFR f.bin"), "350 f.bin File exists, ready for destination name")
        self.assertEqual(ftp.sendcmd("RNTO g.bin"), "250 'RNTO': Command okay.")
        with self.assertRaises(ftplib.error_perm) as no_source:
            ftp.sendcmd("RNTO h.bin")
        self.assertEqual(str(no_source.exception), "503 RNTO h.bin Bad command sequence")
        self.assertEqual(ftp.delete("g.bin"), "250 'DELE': Command okay.")
        with self.assertRaises(ftplib.error_perm) as gone:
            ftp.delete("g.bin")
        self.assertEqual(str(gone.exception), "550 'g.bin': File name or directory name is invalid")
        self.assertEqual(ftp.storbinary("APPE log.txt", io.BytesIO(b"one ")), "226 Transfer complete.")
        ftp.storbinary("APPE log.txt", io.BytesIO(b"two"))
        with open(os.path.join(self.home, "log.txt"), "rb") as f:
            self.assertEqual(f.read(), b"one two")
        reply = ftp.storbinary("STOU", io.BytesIO(b"unique"))
        self.assertEqual(reply, "226 Transfer complete.")
        with open(os.path.join(self.home, "file.tmp"), "rb") as f:
            self.assertEqual(f.read(), b"unique")
        ftp.quit()

    def test_lftp_mirror_round_trip(self):
        tree = os.path.join(self.work, "tree")
        for i in range(20):
            folder = os.path.join(tree, "sub%d" % (i % 4))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "file%02d.dat" % i), "wb") as f:
                f.write(os.urandom(1000 * i + 1))
        script = ("set ftp:passive-mode on; set net:max-retries 1; set ftp:use-feat no; "
                  "mirror -R --verbose=0 %s /tree; mirror --verbose=0 /tree %s; quit"
                  % (tree, os.path.join(self.work, "back")))
        run = subprocess.run(["lftp", "-u", "bob,secret", "-p", str(self.server.port),
                              "127.0.0.1", "-e", script], capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        compare = subprocess.run(["diff", "-r", tree, os.path.join(self.work, "back")],
                                 capture_output=True)
        self.assertEqual(compare.returncode, 0, compare.stdout.decode())

    def refused_store(self, ftp, command, data, rest=None):
        """Sends an upload the server stops at the quota; returns its final reply, after
        checking that the next command is answered in step (no second reply in between)."""
        conn = ftp.transfercmd(command, rest)
        try:
            conn.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server closed the data connection at the limit
        conn.close()
        final = ftp.getline()
        self.assertEqual(ftp.sendcmd("NOOP"), "200 'NOOP': Command okay.")
        return final

    def test_quota_counts_net_growth(self):
        home = os.path.join(self.server.main, "quota")
        ftp = self.server.client()
        ftp.login("quota", "secret")
        ftp.storbinary("STOR keep.bin", io.BytesIO(os.urandom(900 * KIB)))
        # 100 KiB left: rewriting 900 KiB in place does not grow anything.
        self.assertEqual(ftp.storbinary("STOR keep.bin", io.BytesIO(os.urandom(900 * KIB - 1)),
                                        rest=1),
                         "226 Transfer complete.")
        # A resumed upload counts its offset: 500,000 + 700 KiB - 500,000 > 100 KiB.
        ftp.delete("keep.bin")
        first = os.urandom(500000)
        ftp.storbinary("STOR resume.bin", io.BytesIO(first))
        ftp.voidcmd("TYPE I")
        self.assertEqual(self.refused_store(ftp, "STOR resume.bin", os.urandom(700 * KIB), 500000),
                         QUOTA_REPLY)
        with open(os.path.join(home, "resume.bin"), "rb") as f:
            self.assertEqual(f.read(), first)  # cut back to its restart offset
        ftp.quit()

    def test_upload_over_the_quota_is_stopped_and_removed(self):
        ftp = self.server.client()
        ftp.login("quota", "secret")
        ftp.voidcmd("TYPE I")
        self.assertEqual(self.refused_store(ftp, "STOR huge.bin", os.urandom(2048 * KIB)),
                         QUOTA_REPLY)
        self.assertFalse(os.path.exists(os.path.join(self.server.main, "quota", "huge.bin")))
        self.assertEqual(ftp.sendcmd("NOOP"), "200 'NOOP': Command okay.")
        ftp.quit()


if __name__ == "__main__":
    unittest.main(verbosity=2)
