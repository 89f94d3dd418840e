#!/usr/bin/python3
"""Start-up time and resident memory of the release daemon.

Starts `brovand` under a fresh temporary BROVAND_ROOT with no configuration
file (the daemon then runs management-only: the API up, no hashing), measures
the time from exec to the HTTP API accepting a connection and the resident
set size 5 s after the start, then stops it with SIGTERM. Repeats RUNS times
and prints the median, minimum and maximum of each figure.

usage: scripts/footprint.py BROVAND_BINARY [RUNS]
"""

import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# With no configuration file the API listens on its defaults.
API_PORT = 8080
CGMINER_PORT = 4028
ACCEPT_DEADLINE_S = 30.0
RSS_AFTER_S = 5.0


def port_in_use(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def one_run(binary):
    with tempfile.TemporaryDirectory(prefix="brovand-footprint-") as root:
        env = dict(os.environ, BROVAND_ROOT=root)
        start = time.monotonic()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            accept_s = None
            while time.monotonic() - start < ACCEPT_DEADLINE_S:
                if proc.poll() is not None:
                    raise RuntimeError(f"brovand exited with {proc.returncode} before its API accepted")
                if port_in_use(API_PORT):
                    accept_s = time.monotonic() - start
                    break
                time.sleep(0.002)
            if accept_s is None:
                raise RuntimeError(f"the API did not accept within {ACCEPT_DEADLINE_S:.0f} s")
            time.sleep(max(0.0, RSS_AFTER_S - (time.monotonic() - start)))
            rss = rss_kib(proc.pid)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        return accept_s, rss


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    for port in (API_PORT, CGMINER_PORT):
        if port_in_use(port):
            print(f"footprint: port {port} is already in use on 127.0.0.1; stop what holds it", file=sys.stderr)
            return 1
    accepts, rss = [], []
    for _ in range(runs):
        a, r = one_run(binary)
        accepts.append(a * 1000.0)
        rss.append(r / 1024.0)
    print(f"footprint over {runs} runs (management-only, no configuration): median, min, max")
    print(f"  exec to API accepting: {statistics.median(accepts):.1f} ms, {min(accepts):.1f} ms, {max(accepts):.1f} ms")
    print(f"  RSS after {RSS_AFTER_S:.0f} s:         {statistics.median(rss):.1f} MiB, {min(rss):.1f} MiB, "
          f"{max(rss):.1f} MiB")
    load = os.getloadavg()
    print(f"  machine load (1, 5, 15 min): {load[0]:.2f}, {load[1]:.2f}, {load[2]:.2f} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
