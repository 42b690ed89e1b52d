#!/usr/bin/python3
"""Start-up time of kestramar-server: from exec to the first 200 on
/healthz over HTTPS, on loopback.

Two cases, each measured over --rounds starts in alternating order:

  empty    a data directory that a first start has already migrated and
           initialised, holding no organisation;
  devices  the same with one organisation of --devices devices (written by
           bench/ctrl_synth_seed, then started once).

A client on other processors connects to the HTTPS port again and again
(every 0.5 ms while nothing listens) and asks GET /healthz as soon as it can;
the time is taken from just before the exec. Also printed: when the first log
line and the "listening" line reached the pipe. Every figure is the
min/median/max over the rounds, with the machine's load average.

  taskset -c 6,7 /usr/bin/python3 bench/startup.py BUILD_DIR [--rounds 5] \\
      [--devices 10000] [--server-cpus 9,10] [--cases "empty devices"] [--keep]

BUILD_DIR is a release build holding cmd/kestramar-server/kestramar-server
and, for the devices case, bench/ctrl_synth_seed. Standard library only.
"""

import argparse
import base64
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
URL = "https://control.example.test"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def env_for(data_dir, key, port):
    return {
        "PATH": "/usr/bin:/bin",
        "KESTRAMAR_PUBLIC_URL": URL,
        "KESTRAMAR_MASTER_KEY": key,
        "KESTRAMAR_DATA_DIR": data_dir,
        "KESTRAMAR_LISTEN_HTTPS": f"{LOOPBACK}:{port}",
        "KESTRAMAR_LISTEN_HTTP": "-",
    }


def healthz_once(port, tls):
    """The status code of one GET /healthz, or None while nothing listens."""
    try:
        raw = socket.create_connection((LOOPBACK, port), timeout=5)
    except (ConnectionRefusedError, ConnectionResetError):
        return None
    with tls.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    parts = head.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 else 0


class LogTimes:
    """Reads the server's log from its pipe and notes when lines arrive."""

    def __init__(self, proc, t0):
        self.t0, self.first, self.listening, self.text = t0, None, None, b""
        self._thread = threading.Thread(target=self._pump, args=(proc,), daemon=True)
        self._thread.start()

    def _pump(self, proc):
        for line in proc.stderr:
            now = time.monotonic() - self.t0
            self.text += line
            if self.first is None:
                self.first = now
            if self.listening is None and b"msg=listening" in line:
                self.listening = now

    def join(self):
        self._thread.join(10)


def start_once(binary, data_dir, key, cpus, limit=30.0):
    """One start: seconds to the first log line, to "listening" and to the
    first 200 on /healthz; then the server is stopped."""
    port = free_port()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    argv = (["taskset", "-c", cpus] if cpus else []) + [binary, "serve"]
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env_for(data_dir, key, port), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, close_fds=True)
    log = LogTimes(proc, t0)
    ready = None
    try:
        while time.monotonic() - t0 < limit and proc.poll() is None:
            code = healthz_once(port, tls)
            if code == 200:
                ready = time.monotonic() - t0
                break
            time.sleep(0.0005)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.join()
    if ready is None:
        raise RuntimeError("server did not answer /healthz:\n" + log.text.decode(errors="replace"))
    return log.first, log.listening, ready


def prepare(binary, seed, work, case, devices, key):
    data = os.path.join(work, case, "data")
    os.makedirs(os.path.dirname(data))
    if case == "devices":
        ids = os.path.join(work, case, "ids")
        out = subprocess.run([seed, data, key, URL, str(devices), ids], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        print(f"seeded {devices} devices ({len(out.stdout)} bytes of seed output)")
    # The first start migrates and initialises; it is not measured.
    start_once(binary, data, key, None)
    return data


def fmt_ms(values):
    ms = sorted(v * 1000 for v in values if v is not None)
    if not ms:
        return "-"
    return f"{ms[0]:.0f}/{statistics.median(ms):.0f}/{ms[-1]:.0f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--server-cpus", default="9,10")
    ap.add_argument("--cases", default="empty devices")
    ap.add_argument("--keep", action="store_true", help="keep the work directory and print its path")
    args = ap.parse_args()
    binary = os.path.join(args.build, "cmd/kestramar-server/kestramar-server")
    seed = os.path.join(args.build, "bench/ctrl_synth_seed")
    cases = args.cases.split()
    for f in [binary] + ([seed] if "devices" in cases else []):
        if not os.access(f, os.X_OK):
            sys.exit(f"missing {f}: build kestramar-server and ctrl_synth_seed (release)")
    work = tempfile.mkdtemp(prefix="km-startup-")
    try:
        key = base64.b64encode(os.urandom(32)).decode()
        dirs = {c: prepare(binary, seed, work, c, args.devices, key) for c in cases}
        results = {c: [] for c in cases}
        for r in range(args.rounds):
            for c in (cases if r % 2 == 0 else list(reversed(cases))):
                results[c].append(start_once(binary, dirs[c], key, args.server_cpus))
        print(f"server on cpus {args.server_cpus}, {args.rounds} rounds, min/median/max")
        for c in cases:
            label = c if c == "empty" else f"{args.devices} devices"
            first, listening, ready = zip(*results[c])
            print(f"start-up {label:>14}: first 200 on /healthz {fmt_ms(ready)}; "
                  f"first log line {fmt_ms(first)}; listening {fmt_ms(listening)}")
        print("load average: " + " ".join(open("/proc/loadavg").read().split()[:3]))
    finally:
        if args.keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
