"""Transfer benchmark of the built zelmftp on loopback (not a test: it prints figures).

Measures the bandwidth limit's accuracy (downloads and uploads of 10 s worth of data at 64,
256 and 1024 KiB/s), unthrottled throughput of a 1 GiB download and upload with curl (median
of 3), and 500 RETRs of a 4 KiB file over one session.

Usage: python3 bench/transfer_bench.py BUILD_DIR [--quick]
"""
import ftplib
import io
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
if len(sys.argv) > 1:
    os.environ["ZELM_BUILD"] = sys.argv[1]
from zelm_fixture import ServerFixture  # noqa: E402

QUICK = "--quick" in sys.argv
KIB = 1024
ALL = 0x100000


def rate_accuracy(server, user, limit):
    seconds = 4 if QUICK else 10
    size = limit * KIB * seconds
    ftp = server.client()
    ftp.login(user, "secret")
    payload = os.urandom(size)
    start = time.monotonic()
    ftp.storbinary("STOR rate.bin", io.BytesIO(payload), blocksize=8192)
    up = size / KIB / (time.monotonic() - start)
    sink = []
    start = time.monotonic()
    ftp.retrbinary("RETR rate.bin", sink.append, blocksize=65536)
    down = size / KIB / (time.monotonic() - start)
    ftp.quit()
    return down, up


def curl_seconds(args):
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "--disable-epsv"] + args, check=True)
    return time.monotonic() - start


def main():
    accounts = {"free": ("secret", "free", ALL)}
    for limit in (64, 256, 1024):
        accounts["k%d" % limit] = ("secret", "k%d" % limit, ALL, 0, limit)
    server = ServerFixture(accounts)
    try:
        print("bandwidth limit (KiB/s) | download KiB/s (error) | upload KiB/s (error)")
        for limit in (64, 256, 1024):
            down, up = rate_accuracy(server, "k%d" % limit, limit)
            print("%7d | %9.1f (%+.1f %%) | %9.1f (%+.1f %%)" % (
                limit, down, (down / limit - 1) * 100, up, (up / limit - 1) * 100))

        size = (128 if QUICK else 1024) * KIB * KIB
        source = os.path.join(server.folder.name, "big.bin")
        with open(source, "wb") as f:
            f.truncate(size)
        url = "ftp://free:secret@127.0.0.1:%d/big.bin" % server.port
        ups = [curl_seconds(["-T", source, url]) for _ in range(3)]
        downs = [curl_seconds(["-o", "/dev/null", url]) for _ in range(3)]
        mb = size / 1e6
        print("%d MiB upload:   %.0f MB/s (median of 3)" % (size >> 20, mb / statistics.median(ups)))
        print("%d MiB download: %.0f MB/s (median of 3)" % (size >> 20, mb / statistics.median(downs)))

        ftp = server.client()
        ftp.login("free", "secret")
        ftp.storbinary("STOR small.bin", io.BytesIO(os.urandom(4 * KIB)))
        count = 100 if QUICK else 500
        start = time.monotonic()
        for _ in range(count):
            ftp.retrbinary("RETR small.bin", lambda data: None)
        elapsed = time.monotonic() - start
        ftp.quit()
        print("%d RETRs of a 4 KiB file over one session: %.0f files/s" % (count, count / elapsed))
    finally:
        server.stop()
        server.close()


if __name__ == "__main__":
    main()
