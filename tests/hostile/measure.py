#!/usr/bin/python3
"""Resident memory of kestramar-server under large bodies and idle floods.

Each scenario runs against a fresh `serve` process on loopback and prints
VmRSS at rest, the highest VmRSS seen while sampling, VmHWM, and VmRSS once
the clients are gone:

  bodies  N connections (default 60) over HTTPS, each sending a 31 MiB body
          to GET /healthz at the same time;
  h2      one HTTP/2 connection opening as many 31 MiB-body streams as the
          server's SETTINGS allow and sending as much of each body as its
          flow-control windows let through;
  idle    15,000 TLS connections, each answered one GET /healthz and then
          held idle, then all cut by the client.

  /usr/bin/python3 tests/hostile/measure.py BIN [--scenario bodies,h2,idle]

Needs python3-hyperframe and python3-hpack for the h2 scenario.
"""

import argparse
import multiprocessing
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kmserver  # noqa: E402

MIB = 1 << 20


def client_context(alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def tls_connect(port, ctx, timeout=30.0):
    raw = socket.create_connection((kmserver.LOOPBACK, port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


class Sampler:
    """Polls the server's VmRSS every 20 ms and keeps the highest."""

    def __init__(self, server):
        self.server = server
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, self.server.status()["VmRSS"])
            except (OSError, KeyError):
                return
            self._stop.wait(0.02)

    def current(self):
        return self.server.status()["VmRSS"]

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def read_status_line(sock):
    """The status code of the first response on `sock`, or None."""
    data = b""
    try:
        while b"\r\n" not in data and len(data) < 4096:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def report(name, server, rest, peak, note=""):
    time.sleep(2.0)  # let frees and closes land before the "after" figure
    st = server.status() if server.alive() else {"VmRSS": -1, "VmHWM": -1}
    line = (f"{name}: rest {rest // 1024} MiB, peak VmRSS {peak // 1024} MiB, VmHWM {st['VmHWM'] // 1024} MiB, "
            f"after {st['VmRSS'] // 1024} MiB, alive {server.alive()}")
    print(line + (f" ({note})" if note else ""), flush=True)


# --- bodies -------------------------------------------------------------------

def scenario_bodies(binary, conns, body_mib):
    with kmserver.Server(binary, plain=False) as server:
        rest = server.status()["VmRSS"]
        sampler = Sampler(server)
        ctx = client_context(["http/1.1"])
        ready = threading.Barrier(conns)
        statuses = []
        lock = threading.Lock()
        size = body_mib * MIB
        chunk = b"x" * (256 * 1024)

        def one():
            code = None
            try:
                s = tls_connect(server.https_port, ctx, timeout=120)
                ready.wait(60)
                s.sendall(f"GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: {size}\r\n\r\n".encode())
                left = size
                try:
                    while left:
                        n = min(left, len(chunk))
                        s.sendall(chunk[:n])
                        left -= n
                except OSError:
                    pass  # the server may answer early and close
                code = read_status_line(s)
                s.close()
            except (OSError, threading.BrokenBarrierError) as e:
                code = f"error {type(e).__name__}"
            with lock:
                statuses.append(code)

        threads = [threading.Thread(target=one) for _ in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = sampler.stop()
        counts = {}
        for c in statuses:
            counts[c] = counts.get(c, 0) + 1
        report(f"bodies ({conns} x {body_mib} MiB over HTTPS to /healthz)", server, rest, peak, f"answers {counts}")


# --- h2 -----------------------------------------------------------------------

def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


class H2Reader:
    """Reads whole frames from a TLS socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def frames(self, timeout):
        """Frames available within `timeout` s (an empty list on silence, None on close)."""
        if not self.sock.pending():
            r, _, _ = select.select([self.sock], [], [], timeout)
            if not r:
                return []
        try:
            data = self.sock.recv(1 << 20)
        except ssl.SSLWantReadError:
            return []
        except OSError:
            return None
        if not data:
            return None
        self.buf += data
        out = []
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            ftype, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            out.append((ftype, flags, stream, self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
        return out


def scenario_h2(binary, body_mib, ceiling_mib):
    import hpack

    with kmserver.Server(binary, plain=False) as server:
        rest = server.status()["VmRSS"]
        sampler = Sampler(server)
        s = tls_connect(server.https_port, client_context(["h2"]))
        assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
        reader = H2Reader(s)
        peer = {3: None, 4: 65535, 5: 16384}  # max streams, initial window, max frame
        conn_window = 65535
        got_settings = False
        end = time.monotonic() + 10
        pending = []
        while not got_settings and time.monotonic() < end:
            fs = reader.frames(1.0)
            if fs is None:
                raise RuntimeError("h2: closed before SETTINGS")
            for f in fs:
                if f[0] == 4 and not f[1] & 1:
                    for i in range(0, len(f[3]), 6):
                        ident, value = struct.unpack(">HI", f[3][i:i + 6])
                        peer[ident] = value
                    s.sendall(frame(4, 1, 0))
                    got_settings = True
                else:
                    pending.append(f)
        streams_allowed = peer[3] if peer[3] is not None else 1000
        size = body_mib * MIB
        enc = hpack.Encoder()
        windows, left, done, answers = {}, {}, set(), {}
        dec = hpack.Decoder()
        block = []
        for i in range(streams_allowed):
            sid = 1 + 2 * i
            hdrs = enc.encode([(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                               (":path", "/healthz"), ("content-length", str(size))])
            block.append(frame(1, 4, sid, hdrs))
            windows[sid] = peer[4]
            left[sid] = size
        s.sendall(b"".join(block))
        sent_total = 0
        stopped = ""
        max_frame = peer[5]
        payload = b"x" * max_frame
        last_progress = time.monotonic()

        def handle(fs):
            nonlocal conn_window, stopped
            for ftype, flags, sid, body in fs:
                if ftype == 8:  # WINDOW_UPDATE
                    inc = struct.unpack(">I", body)[0] & 0x7FFFFFFF
                    if sid == 0:
                        conn_window += inc
                    elif sid in windows:
                        windows[sid] += inc
                elif ftype == 4 and not flags & 1:
                    for i in range(0, len(body), 6):
                        ident, value = struct.unpack(">HI", body[i:i + 6])
                        if ident == 4:
                            for k in windows:
                                windows[k] += value - peer[4]
                        peer[ident] = value
                    s.sendall(frame(4, 1, 0))
                elif ftype == 6 and not flags & 1:
                    s.sendall(frame(6, 1, 0, body))
                elif ftype == 1:
                    data = body
                    if flags & 0x8:
                        data = data[1:len(data) - data[0]]
                    if flags & 0x20:
                        data = data[5:]
                    try:
                        for k, v in dec.decode(data):
                            if k in (":status", b":status"):
                                answers[sid] = int(v)
                    except Exception:  # noqa: BLE001 - a figure, not a check
                        pass
                    if flags & 1:
                        done.add(sid)
                elif ftype == 3:
                    done.add(sid)
                    answers.setdefault(sid, "RST")
                elif ftype == 7:
                    stopped = "GOAWAY"

        handle(pending)
        while not stopped:
            round_frames = []
            for sid in windows:
                if sid in done or left[sid] == 0:
                    continue
                n = min(left[sid], windows[sid], conn_window, max_frame)
                if n <= 0:
                    continue
                left[sid] -= n
                windows[sid] -= n
                conn_window -= n
                sent_total += n
                round_frames.append(frame(0, 1 if left[sid] == 0 else 0, sid, payload[:n]))
            if round_frames:
                try:
                    s.sendall(b"".join(round_frames))
                except OSError:
                    stopped = "connection closed"
                    break
                last_progress = time.monotonic()
            if all(k in done for k in windows):
                stopped = "every stream answered"
                break
            if all(left[k] == 0 or k in done for k in windows):
                stopped = "every body sent"
                break
            if sampler.current() > ceiling_mib * 1024:
                stopped = f"stopped at the {ceiling_mib} MiB safety ceiling"
                break
            fs = reader.frames(0 if round_frames else 1.0)
            if fs is None:
                stopped = "connection closed"
                break
            handle(fs)
            if not round_frames and not fs and time.monotonic() - last_progress > 10:
                stopped = "no window for 10 s"
        # Give the answers a moment, then read the peak.
        end = time.monotonic() + 5
        while time.monotonic() < end and len(done) < len(windows) and stopped == "every body sent":
            fs = reader.frames(0.5)
            if fs is None:
                break
            handle(fs)
        peak = sampler.stop()
        s.close()
        counts = {}
        for v in answers.values():
            counts[v] = counts.get(v, 0) + 1
        report(f"h2 (1 connection, {streams_allowed} streams x {body_mib} MiB)", server, rest, peak,
               f"initial window {peer[4]}, sent {sent_total // MIB} MiB, {stopped}, answers {counts}")


# --- idle ---------------------------------------------------------------------

def idle_worker(port, count, pipe):
    ctx = client_context(["http/1.1"])
    socks = []
    failed = 0
    for _ in range(count):
        try:
            s = tls_connect(port, ctx, timeout=30)
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            while not data.endswith(b"ok"):
                chunk = s.recv(4096)
                if not chunk:
                    raise OSError("closed")
                data += chunk
            socks.append(s)
        except OSError:
            failed += 1
    pipe.send((len(socks), failed))
    pipe.recv()  # cut now
    for s in socks:
        s.close()
    pipe.send("closed")


def scenario_idle(binary, total, procs):
    with kmserver.Server(binary, plain=False) as server:
        rest = server.status()["VmRSS"]
        fds_rest = server.fd_count()
        sampler = Sampler(server)
        mp = multiprocessing.get_context("fork")
        workers = []
        per = [total // procs + (1 if i < total % procs else 0) for i in range(procs)]
        for n in per:
            a, b = mp.Pipe()
            p = mp.Process(target=idle_worker, args=(server.https_port, n, b))
            p.start()
            workers.append((p, a))
        opened = failed = 0
        for _, a in workers:
            o, f = a.recv()
            opened += o
            failed += f
        held = sampler.current()
        fds_held = server.fd_count()
        for _, a in workers:
            a.send("cut")
        for p, a in workers:
            a.recv()
            p.join()
        end = time.monotonic() + 30
        while server.fd_count() > fds_rest + 5 and time.monotonic() < end:
            time.sleep(0.1)
        peak = sampler.stop()
        report(f"idle ({total} TLS connections held, then cut)", server, rest, peak,
               f"opened {opened}, failed {failed}, VmRSS while held {held // 1024} MiB, "
               f"fds {fds_rest} -> {fds_held} -> {server.fd_count()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", help="path to kestramar-server")
    ap.add_argument("--scenario", default="bodies,h2,idle")
    ap.add_argument("--connections", type=int, default=60)
    ap.add_argument("--body-mib", type=int, default=31)
    ap.add_argument("--idle", type=int, default=15000)
    ap.add_argument("--idle-procs", type=int, default=3)
    ap.add_argument("--h2-ceiling-mib", type=int, default=None,
                    help="stop sending when the server passes this VmRSS (default: 60%% of MemAvailable)")
    args = ap.parse_args()
    ceiling = args.h2_ceiling_mib or int(available_mib() * 0.6)
    for name in args.scenario.split(","):
        if name == "bodies":
            scenario_bodies(args.binary, args.connections, args.body_mib)
        elif name == "h2":
            scenario_h2(args.binary, args.body_mib, ceiling)
        elif name == "idle":
            scenario_idle(args.binary, args.idle, args.idle_procs)
        else:
            sys.exit(f"unknown scenario {name}")


if __name__ == "__main__":
    main()
