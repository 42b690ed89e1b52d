"""Starts kestramar-server `serve` in a temporary directory on loopback,
and samples its resident memory.

Shared by the hostile-client suite and the memory measurements. Standard
library only.
"""

import base64
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
# The same address as /proc/net/tcp writes it.
LOOPBACK_HEX = "0100007F"
# Sanitizer settings reach the server; nothing else of the caller's environment does.
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def free_port():
    """A port on loopback that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class Server:
    """One `serve` process with an HTTPS and a plain listener on loopback."""

    def __init__(self, binary, plain=True, start_limit=30.0, cpus=None, extra_env=None, settle_limit=10.0):
        """`cpus` pins the server (a taskset list such as "9,10"); `extra_env`
        adds variables to its environment (allocator settings)."""
        self.binary = binary
        self.dir = tempfile.TemporaryDirectory(prefix="km-hostile-")
        self.log = b""
        self._log_lock = threading.Lock()
        self._log_grew = threading.Condition(self._log_lock)
        key = base64.b64encode(os.urandom(32)).decode()
        plain_addr = f"{LOOPBACK}:{free_port()}" if plain else "-"
        env = {
            "PATH": "/usr/bin:/bin",
            "KESTRAMAR_PUBLIC_URL": "https://localhost:8443",
            "KESTRAMAR_MASTER_KEY": key,
            "KESTRAMAR_DATA_DIR": os.path.join(self.dir.name, "data"),
            "KESTRAMAR_LISTEN_HTTPS": f"{LOOPBACK}:0",
            "KESTRAMAR_LISTEN_HTTP": plain_addr,
        }
        env.update({k: os.environ[k] for k in PASSED_ENV if k in os.environ})
        env.update(extra_env or {})
        # taskset execs the server, so the process id stays the server's.
        argv = (["taskset", "-c", cpus] if cpus else []) + [binary, "serve"]
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, close_fds=True)
        self.pid = self.proc.pid
        threading.Thread(target=self._pump, daemon=True).start()
        m = self.wait_log(rb"msg=listening https=(\S+):(\d+)", start_limit)
        if m is None:
            self.stop()
            raise RuntimeError("server did not start:\n" + self.log.decode(errors="replace"))
        self.https_port = int(m.group(2))
        # The loops' socket records are made on a worker once the server
        # listens; its descriptors and memory settle when they are (an
        # older build that makes none is waited for a while only).
        if self.wait_log(rb"msg=\"socket records reserved\"", settle_limit) is None and not self.alive():
            self.stop()
            raise RuntimeError("server ended:\n" + self.log.decode(errors="replace"))
        self.plain_port = None
        if plain:
            self.plain_port = int(plain_addr.rsplit(":", 1)[1])
            if not wait_connectable(self.plain_port, 10.0):
                self.stop()
                raise RuntimeError("plain listener not reachable:\n" + self.log.decode(errors="replace"))

    def _pump(self):
        while True:
            chunk = self.proc.stderr.read1(65536)
            with self._log_grew:
                if chunk:
                    self.log += chunk
                self._log_grew.notify_all()
            if not chunk:
                return

    def wait_log(self, pattern, limit):
        """The first match of `pattern` in the log, waiting up to `limit` s."""
        end = time.monotonic() + limit
        with self._log_grew:
            while True:
                m = re.search(pattern, self.log)
                if m or self.proc.poll() is not None:
                    return m
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._log_grew.wait(min(left, 0.5))

    def alive(self):
        return self.proc.poll() is None

    def status(self):
        """VmRSS and VmHWM in KiB."""
        out = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    k, v = line.split(":", 1)
                    out[k] = int(v.split()[0])
        return out

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def socket_count(self):
        """The open sockets: connections and listeners, not the database
        files the store's read pool opens as the load asks for them."""
        d = f"/proc/{self.pid}/fd"
        n = 0
        for fd in os.listdir(d):
            try:
                n += os.readlink(f"{d}/{fd}").startswith("socket:")
            except OSError:
                pass  # closed meanwhile
        return n

    def stop(self, limit=15.0):
        """SIGTERM, then SIGKILL after `limit`; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.dir.cleanup()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PeakRss:
    """Samples a server's VmRSS (KiB) every 20 ms on a thread of its own."""

    def __init__(self, srv):
        self.srv, self.peak, self._stop = srv, 0, threading.Event()
        self.rest = srv.status()["VmRSS"]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, self.srv.status()["VmRSS"])
            except (OSError, KeyError):
                return
            self._stop.wait(0.02)

    def current(self):
        return self.srv.status()["VmRSS"]

    def growth(self):
        """The highest VmRSS so far (or now) above the one at the start."""
        return max(self.peak, self.current()) - self.rest

    def stop(self):
        """Ends the sampling; the highest VmRSS seen."""
        self._stop.set()
        self._thread.join()
        return self.peak


def wait_connectable(port, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection((LOOPBACK, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False
