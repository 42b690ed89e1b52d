#!/usr/bin/python3
"""kestramar-server under hostile clients, over loopback.

Starts `serve` in a temporary directory and runs one table of probes
against its HTTPS and plain listeners; every probe states the answer it
expects (a status, "closed", or "rst/closed"). After the table the server
must still answer /healthz and hold no more descriptors than it started
with.

  /usr/bin/python3 tests/hostile/hostile_test.py BIN [NAME_SUBSTRING...]

Probes whose limits are only reached after the server's built-in time-outs
(a minute or more) run only with KM_HOSTILE_SLOW=1. Exits 77 (skipped) when
python3-hyperframe or python3-hpack is missing.
"""

import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

SKIP = 77
try:
    import hpack  # noqa: F401
    import hyperframe  # noqa: F401
except ImportError as e:
    print(f"SKIP: the hostile-client suite needs python3-hyperframe and python3-hpack ({e}); "
          "scripts/setup.sh installs them")
    sys.exit(SKIP)

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h1client  # noqa: E402
import h2client  # noqa: E402
import kmserver  # noqa: E402

MIB = 1 << 20
PUBLIC = "https://localhost:8443"
SLOW = os.environ.get("KM_HOSTILE_SLOW") == "1"
# Memory a flood of large bodies may add to the server. Bodies nobody
# reads cost nothing; this leaves room for TLS and parser buffers (and the
# sanitizers' shadow) while still catching bodies being buffered whole.
BODY_FLOOD_GROWTH_KIB = 256 * 1024


# --- outcomes -------------------------------------------------------------------

@dataclass
class Outcome:
    """What a probe saw. `kind`: "response", "closed" (no answer, connection
    ended), "rst" (HTTP/2 stream reset or GOAWAY), "refused" (TLS handshake
    failed), "silent" (neither answer nor close before the probe's limit),
    "bounded"/"unbounded" (memory), "ok"/"leak" (file contents)."""
    kind: str
    status: int | None = None
    closed: bool = False
    responses: int = 0
    headers: dict = field(default_factory=dict)
    body: bytes = b""
    note: str = ""

    def __str__(self):
        if self.kind == "response":
            s = f"{self.status}" + (", closed" if self.closed else ", open")
            if self.responses > 1:
                s += f", {self.responses} responses"
        else:
            s = self.kind
        return s + (f" ({self.note})" if self.note else "")


@dataclass
class Expect:
    text: str
    check: object  # Outcome -> bool

    def __str__(self):
        return self.text


def answer(*statuses, close=False, only=True, location=None, empty_body=False):
    """One response with one of `statuses`; `close`: then the server closed;
    `only`: no second response (nothing smuggled after it)."""
    def check(o):
        return (o.kind == "response" and o.status in statuses and (o.closed or not close)
                and (o.responses == 1 or not only)
                and (location is None or o.headers.get("location") == location)
                and (not empty_body or o.body == b""))
    text = "/".join(map(str, statuses)) + (", closed" if close else "")
    if location:
        text += f", Location {location}"
    if empty_body:
        text += ", no body"
    return Expect(text, check)


def kinds(*names):
    return Expect(" or ".join(names), lambda o: o.kind in names)


def cut_by_server():
    return Expect("cut by the server", lambda o: o.kind in ("closed", "response") and o.closed)


# --- HTTP/1.1 -------------------------------------------------------------------

tls_context = h1client.tls_context
connect = h1client.connect


def parse_responses(data):
    """(status, headers, body, count, complete) of the first response and how many followed."""
    count, first = 0, None
    rest = data
    while True:
        head_end = rest.find(b"\r\n\r\n")
        if head_end < 0:
            break
        lines = rest[:head_end].decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
        if not m:
            break
        status = int(m.group(1))
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0") or 0)
        if first is not None and first[0] == "HEAD":
            length = 0
        body = rest[head_end + 4:head_end + 4 + length]
        rest = rest[head_end + 4 + length:]
        if status >= 200:
            count += 1
            if first is None:
                first = (status, headers, body)
    return first, count


def h1(srv, listener, data, *, head=False, limit=8.0, quiet=4.0, body_after=None):
    """Sends `data` (then `body_after`, best effort) and reads until the
    server closes, or `quiet` s pass without bytes after an answer (a
    server may linger a moment before closing), or `limit` s pass in all."""
    s = connect(srv, listener)
    try:
        try:
            s.sendall(data)
            if body_after:
                s.sendall(body_after)
        except OSError:
            pass
        got, closed = b"", False
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(min(left, quiet) if got else left)
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                if got:
                    break
                continue
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            got += chunk
    finally:
        s.close()
    first, count = parse_responses(got)
    if first is None:
        return Outcome("closed" if closed else "silent", closed=closed,
                       note=f"{len(got)} bytes, no response" if got else "")
    status, headers, body = first
    if head:
        body = got[got.find(b"\r\n\r\n") + 4:]
    return Outcome("response", status=status, closed=closed, responses=count, headers=headers, body=body)


def req(target="/healthz", method="GET", host="localhost", headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1".encode("latin-1")]
    if host is not None:
        lines.append(b"Host: " + host.encode())
    lines += [h if isinstance(h, bytes) else h.encode("latin-1") for h in headers]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


BIG = 65534
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n"


def h1_probe(listener, data, **kw):
    return lambda srv: h1(srv, listener, data, **kw)


def trailer_request():
    return req(headers=["Transfer-Encoding: chunked"], body=b"0\r\nX-Big: " + b"a" * BIG + b"\r\n\r\n")


def traversal(listener, target):
    def run(srv):
        o = h1(srv, listener, req(target, headers=["Connection: close"]))
        if o.kind == "response" and (b"root:" in o.body or b"PRIVATE KEY" in o.body or b"SQLite format" in o.body):
            return Outcome("leak", note=f"{o.status} with file contents")
        return Outcome("ok", note=str(o)) if o.kind == "response" else o
    return run


# --- body floods ----------------------------------------------------------------

def memory_bounded(rss):
    return rss.growth() <= BODY_FLOOD_GROWTH_KIB


def h1_body_flood(conns, size):
    """`conns` connections each sending a `size`-byte body to /healthz at
    once; bounded when they are refused with 413 and memory stays flat."""
    def run(srv):
        rss = kmserver.PeakRss(srv)
        answers = h1client.body_flood(srv, conns, size, stop=lambda: not memory_bounded(rss))
        rss.stop()
        growth = rss.growth()
        counts = {c: answers.count(c) for c in set(answers)}
        # A client still sending when the server closes may see the reset
        # before the 413 (None here); what matters is that no body was taken.
        ok = growth <= BODY_FLOOD_GROWTH_KIB and set(counts) <= {413, None} and counts.get(413, 0) > 0
        return Outcome("bounded" if ok else "unbounded", note=f"+{growth // 1024} MiB, answers {counts}")
    return run


def h2_body_streams(size, seconds=10.0):
    """One HTTP/2 connection opening as many `size`-byte-body streams to
    /healthz as the server allows and sending whatever the windows let
    through; bounded when memory stays flat and no stream gets a 200."""
    def run(srv):
        rss = kmserver.PeakRss(srv)
        c = h2client.H2Conn(srv.https_port, tls_context(("h2",)))
        c.pump(lambda c: 3 in c.peer_settings or 4 in c.peer_settings, 5)
        n = min(c.peer_settings.get(3, 1000), 1000)
        window = c.peer_settings.get(4, 65535)
        sids = h2client.open_body_streams(c, n, size)
        end = time.monotonic() + seconds
        sent, _ = h2client.send_bodies(c, sids, size, lambda: time.monotonic() < end and memory_bounded(rss))
        rss.stop()
        growth = rss.growth()
        c.close()
        statuses = h2client.stream_outcomes(c, sids)
        ok = growth <= BODY_FLOOD_GROWTH_KIB and 200 not in statuses and "none" not in statuses
        return Outcome("bounded" if ok else "unbounded",
                       note=f"{n} streams, window {window}, sent {sent // MIB} MiB, +{growth // 1024} MiB, {statuses}")
    return run


# --- HTTP/2 ---------------------------------------------------------------------

def h2_outcome(c, sid):
    st = c.streams.get(sid, h2client._stream())
    if st["status"] is not None:
        return Outcome("response", status=st["status"], closed=c.closed or c.goaway is not None,
                       responses=1, body=st["body"])
    if st["rst"] is not None or c.goaway is not None:
        return Outcome("rst", note=f"rst {st['rst']} goaway {c.goaway}")
    return Outcome("closed" if c.closed else "silent")


def h2_single(headers, end_stream=True, data=None, limit=5.0):
    def run(srv):
        c = h2client.H2Conn(srv.https_port, tls_context(("h2",)))
        c.request(1, headers, end_stream=end_stream and data is None)
        if data is not None:
            c.send(h2client.data_frame(1, data, end_stream=end_stream))
        c.pump(lambda c: c.streams[1]["ended"] or c.streams[1]["rst"] is not None or c.goaway is not None, limit)
        o = h2_outcome(c, 1)
        c.close()
        return o
    return run


def h2_flood(build, limit=10.0):
    """Sends what `build(conn)` produces without reading, then reads: the
    server should have cut the connection (GOAWAY or close)."""
    def run(srv):
        c = h2client.H2Conn(srv.https_port, tls_context(("h2",)), rcvbuf=4096)
        build(c)
        c.pump(lambda c: c.goaway is not None, limit)
        got_ok = any(st["status"] == 200 for sid, st in c.streams.items() if sid > 1)
        o = Outcome("rst" if c.goaway is not None else ("closed" if c.closed else "silent"),
                    note=f"goaway {c.goaway}" + (", a stream was answered 200" if got_ok else ""))
        c.close()
        return o
    return run


def rapid_reset(c):
    hdrs = h2client.request_headers()
    batch = []
    for i in range(20000):
        sid = 1 + 2 * i
        batch.append(c.headers_frame(sid, hdrs, end_stream=True) + h2client.rst_frame(sid))
        if len(batch) == 500:
            if not c.send(b"".join(batch)):
                return
            batch = []


def continuation(c):
    # Each frame carries a fresh literal header, so the block keeps growing.
    h2client.continuation_flood(c, 1, 20000, b"\x00\x05x-pad\x64" + b"a" * 100)


def hpack_bomb(c):
    # One header of nearly 4 KiB into the dynamic table (small enough to
    # leave the request's own entries there), then a block referencing it
    # over and over: 16 KiB on the wire, 62 MiB decoded.
    big = ("x-bomb", "b" * 3900)
    first = c.encoder.encode(h2client.request_headers() + [big])
    c.streams.setdefault(1, h2client._stream())
    f = h2client.HeadersFrame(1, data=first, flags=["END_HEADERS", "END_STREAM"])
    c.send(f.serialize())
    prefix = c.encoder.encode(h2client.request_headers())
    idx = c.encoder.header_table.search(big[0].encode(), big[1].encode())[0]
    assert idx < 127, idx
    block = prefix + bytes([0x80 | idx]) * 16000
    f = h2client.HeadersFrame(3, data=block[:16000], flags=["END_STREAM"])
    c.streams.setdefault(3, h2client._stream())
    frames = [f.serialize()]
    rest = block[16000:]
    while rest:
        part, rest = rest[:16000], rest[16000:]
        frames.append(h2client.ContinuationFrame(3, data=part, flags=[] if rest else ["END_HEADERS"]).serialize())
    c.send(b"".join(frames))


def hpack_bomb_probe():
    def run(srv):
        c = h2client.H2Conn(srv.https_port, tls_context(("h2",)))
        hpack_bomb(c)
        c.pump(lambda c: c.streams[3]["status"] is not None or c.streams[3]["rst"] is not None
               or c.goaway is not None or c.closed, 10)
        o = h2_outcome(c, 3)
        c.close()
        return o
    return run


def settings_flood(c):
    one = h2client.settings_frame()
    for _ in range(100):
        if not c.send(one * 1000):
            return


def ping_flood(c):
    batch = b"".join(h2client.ping_frame(i) for i in range(1000))
    for _ in range(100):
        if not c.send(batch):
            return


def too_many_streams():
    """Opens far more streams than the server's limit in one burst, none
    finished (a body is still due): the ones past the limit are refused."""
    def run(srv):
        c = h2client.H2Conn(srv.https_port, tls_context(("h2",)))
        c.pump(lambda c: 3 in c.peer_settings, 5)
        limit = c.peer_settings.get(3)
        if limit is None:
            return Outcome("silent", note="no SETTINGS_MAX_CONCURRENT_STREAMS")
        n = limit + 50
        hdrs = h2client.request_headers(method="POST", extra=[("content-length", "10")])
        c.send(b"".join(c.headers_frame(1 + 2 * i, hdrs, end_stream=False) for i in range(n)))
        for i in range(n):
            c.streams.setdefault(1 + 2 * i, h2client._stream())
        extra = [1 + 2 * i for i in range(limit, n)]
        c.pump(lambda c: c.goaway is not None or all(c.streams[s]["rst"] is not None for s in extra), 5)
        refused = sum(1 for s in extra if c.streams[s]["rst"] is not None)
        c.close()
        if c.goaway is not None or refused == len(extra):
            return Outcome("rst", note=f"limit {limit}, {refused} of {len(extra)} past it reset, goaway {c.goaway}")
        return Outcome("silent", note=f"limit {limit}, {refused} of {len(extra)} past it reset")
    return run


# --- TLS ------------------------------------------------------------------------

def tls_probe(version, ciphers):
    def run(srv):
        ctx = tls_context(version=version, ciphers=ciphers)
        raw = socket.create_connection((kmserver.LOOPBACK, srv.https_port), timeout=10)
        try:
            s = ctx.wrap_socket(raw, server_hostname="localhost")
        except (ssl.SSLError, OSError) as e:
            raw.close()
            return Outcome("refused", note=getattr(e, "reason", None) or type(e).__name__)
        got = s.version(), s.cipher()[0]
        s.close()
        return Outcome("handshake", note=str(got))
    return run


TLS_OK = kinds("handshake")


# --- slow probes: cut after the server's own time-outs --------------------------

def server_side_open(srv, local_port):
    """Whether the server still holds its end of our connection open."""
    want = f"{kmserver.LOOPBACK_HEX}:{srv.https_port:04X}"
    peer = f"{kmserver.LOOPBACK_HEX}:{local_port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[1] == want and parts[2] == peer:
                return parts[3] in ("01", "08")  # ESTABLISHED or CLOSE_WAIT
    return False


SLOW_LIMIT = 150.0  # the longest built-in time-out (idle, 120 s) and a margin


def slow_probe(start):
    """`start(srv)` opens a connection that misbehaves and returns
    (socket, local port, keep_going()) ; the server must cut it."""
    def run(srv):
        s, port, tick = start(srv)
        end = time.monotonic() + SLOW_LIMIT
        t0 = time.monotonic()
        try:
            while time.monotonic() < end:
                if not server_side_open(srv, port):
                    return Outcome("closed", closed=True, note=f"after {time.monotonic() - t0:.0f} s")
                tick()
                time.sleep(1.0)
        finally:
            s.close()
        return Outcome("silent", note=f"still open after {SLOW_LIMIT:.0f} s")
    return run


def stalled_body(srv):
    s = connect(srv, "https")
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n12345")
    return s, s.getsockname()[1], lambda: None


def trickled_body(srv):
    s = connect(srv, "https")
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n")

    def tick():
        try:
            s.sendall(b"x")
        except OSError:
            pass
    return s, s.getsockname()[1], tick


def pipelined_unread(srv):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    raw.connect((kmserver.LOOPBACK, srv.https_port))
    s = tls_context().wrap_socket(raw, server_hostname="localhost")
    s.setblocking(False)
    pending = [b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n" * 20000]

    def tick():
        while pending[0]:
            try:
                n = s.send(pending[0][:16384])
                pending[0] = pending[0][n:]
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                return
            except OSError:
                pending[0] = b""
    tick()
    return s, s.getsockname()[1], tick


def h2_zero_window(srv):
    c = h2client.H2Conn(srv.https_port, tls_context(("h2",)),
                        settings={h2client.SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    hdrs = h2client.request_headers()
    c.send(b"".join(c.headers_frame(1 + 2 * i, hdrs) for i in range(200)))
    c.pump(lambda c: False, 1.0)
    return c.sock, c.sock.getsockname()[1], lambda: c.pump(lambda c: False, 0.01)


# --- the table ------------------------------------------------------------------

def h1_cases():
    big_value = req(headers=["X-Big: " + "a" * BIG, "Connection: close"])
    big_name = req(headers=["X" * BIG + ": a", "Connection: close"])
    just_under = req(headers=["X-Big: " + "a" * (BIG - 1), "Connection: close"])
    rows = []
    for lst in ("https", "plain"):
        rows += [
            ("1 header value of 65,534 bytes", lst, h1_probe(lst, big_value), answer(431, close=True)),
            ("1 header name of 65,534 bytes", lst, h1_probe(lst, big_name), answer(431, close=True)),
            # No route of this server reads a body, so the trailer may be
            # refused with the body (413) before it is parsed.
            ("1 chunked trailer of 65,534 bytes", lst, h1_probe(lst, trailer_request()), answer(400, 413, close=True)),
        ]
    rows += [
        ("1 header value of 65,533 bytes", "https", h1_probe("https", just_under), answer(200)),
        ("2 31 MiB body to /healthz is refused unread", "https",
         h1_probe("https", req(headers=[f"Content-Length: {31 * MIB}"])), answer(413, close=True)),
        ("2 chunked body to /healthz is refused unread", "https",
         h1_probe("https", req(headers=["Transfer-Encoding: chunked"], body=b"100000\r\n" + b"x" * 1000)),
         answer(413, close=True)),
        ("2 60 connections x 31 MiB bodies to /healthz", "https", h1_body_flood(60, 31 * MIB), kinds("bounded")),
    ]
    for te in ("xchunked", "identity", "gzip", "chunked, gzip"):
        body = b"0\r\n\r\n" + SMUGGLED
        rows.append((f"3 Transfer-Encoding: {te}", "https",
                     h1_probe("https", req(headers=[f"Transfer-Encoding: {te}"], body=body)),
                     answer(501, 400, close=True)))
    rows += [
        ("3 no Host", "https", h1_probe("https", req(host=None)), answer(400)),
        ("3 two Host headers", "https", h1_probe("https", req(headers=["Host: other.example"])), answer(400)),
        ("3 obs-fold header line", "https", h1_probe("https", req(headers=["X-A: one", " folded"])), answer(400)),
        # As with the trailer: where no route reads the body, 413 comes first.
        ("3 bad chunk size", "https",
         h1_probe("https", req(headers=["Transfer-Encoding: chunked"], body=b"zz\r\nabc\r\n0\r\n\r\n" + SMUGGLED)),
         answer(400, 413, close=True)),
        ("5 target @evil.example/ on the plain listener", "plain", h1_probe("plain", req("@evil.example/")),
         answer(400)),
        ("5 asterisk target on the plain listener", "plain", h1_probe("plain", req("*", method="OPTIONS")),
         answer(400)),
        ("5 authority target on the plain listener", "plain", h1_probe("plain", req("evil.example:443")),
         answer(400)),
        ("5 origin-form redirect", "plain", h1_probe("plain", req("/a/b?x=1", headers=["Connection: close"])),
         answer(308, location=PUBLIC + "/a/b?x=1")),
        ("5 absolute-form redirected by path and query", "plain",
         h1_probe("plain", req("http://evil.example:81/a/b?x=1", headers=["Connection: close"])),
         answer(308, location=PUBLIC + "/a/b?x=1")),
        # User information in an http URI may be refused (RFC 9110 §4.2.4);
        # it must never reach the Location.
        ("5 absolute-form with user information", "plain",
         h1_probe("plain", req("http://user@evil.example/a?x=1", headers=["Connection: close"])),
         Expect("400, or 308 to the path", lambda o: o.kind == "response" and (
             o.status == 400 or (o.status == 308 and o.headers.get("location") == PUBLIC + "/a?x=1")))),
        ("7 HEAD /healthz", "https", h1_probe("https", req(method="HEAD", headers=["Connection: close"]), head=True),
         answer(200, empty_body=True)),
        # Limits that already hold.
        ("oversized request line (2 MiB)", "https", h1_probe("https", req("/" + "a" * (2 * MIB))),
         answer(414, 431, close=True)),
        ("10,000 small headers", "https",
         h1_probe("https", req(headers=[f"X-H{i}: v" for i in range(10000)] + ["Connection: close"])),
         answer(200, 431)),
        ("Content-Length with Transfer-Encoding", "https",
         h1_probe("https", req(headers=["Content-Length: 5", "Transfer-Encoding: chunked"],
                               body=b"0\r\n\r\n" + SMUGGLED)), answer(400, close=True)),
        ("two different Content-Lengths", "https",
         h1_probe("https", req(headers=["Content-Length: 5", "Content-Length: 6"], body=b"abcdef")),
         answer(400, close=True)),
        ("negative Content-Length", "https", h1_probe("https", req(headers=["Content-Length: -1"])),
         answer(400, close=True)),
        ("NUL in the path", "https", h1_probe("https", req("/a\x00b")), answer(400, close=True)),
        ("CR in the path", "https", h1_probe("https", req("/a\rb")), answer(400, close=True)),
        ("NUL in a header value", "https", h1_probe("https", req(headers=[b"X-A: a\x00b"])), answer(400, close=True)),
        ("bare CR in a header value", "https", h1_probe("https", req(headers=[b"X-A: a\rb"])),
         answer(400, close=True)),
        ("bare LF splitting a header", "https", h1_probe("https", req(headers=[b"X-A: a\nHost: evil.example"])),
         answer(400, close=True)),
    ]
    for target in ("/assets/../../../../etc/passwd", "/assets/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                   "/assets/..%2f..%2f..%2fetc%2fpasswd", "/..%2f..%2f..%2fetc/passwd", "/assets/..\\..\\etc\\passwd",
                   "/%2e%2e/data/kestramar.db", "/assets/%252e%252e/etc/passwd", "//etc/passwd"):
        rows.append((f"traversal {target}", "https", traversal("https", target), kinds("ok")))
    return rows


def h2_cases():
    body = [("content-length", str(31 * MIB))]
    return [
        ("2 HTTP/2 31 MiB body to /healthz is refused unread", "h2",
         h2_single(h2client.request_headers(extra=body), end_stream=False), answer(413)),
        ("2 HTTP/2 one connection, large-body streams", "h2", h2_body_streams(31 * MIB), kinds("bounded")),
        ("7 HTTP/2 HEAD /healthz", "h2", h2_single(h2client.request_headers(method="HEAD")),
         answer(200, empty_body=True)),
        ("HTTP/2 rapid reset", "h2", h2_flood(rapid_reset), kinds("rst", "closed")),
        ("HTTP/2 CONTINUATION flood", "h2", h2_flood(continuation), kinds("rst", "closed")),
        ("HTTP/2 HPACK bomb", "h2", hpack_bomb_probe(), Expect(
            "rst or closed or 431", lambda o: o.kind in ("rst", "closed") or (o.kind == "response" and o.status == 431))),
        ("HTTP/2 SETTINGS flood", "h2", h2_flood(settings_flood), kinds("rst", "closed")),
        ("HTTP/2 PING flood", "h2", h2_flood(ping_flood), kinds("rst", "closed")),
        ("HTTP/2 too many streams", "h2", too_many_streams(), kinds("rst")),
    ]


def tls_cases():
    rows = [("TLS 1.2 with a strong suite", "tls",
             tls_probe(ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"), TLS_OK)]
    for v in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
        rows.append((f"{v.name} refused", "tls", tls_probe(v, "DEFAULT:@SECLEVEL=0"), kinds("refused")))
    for suite in ("ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256:AES256-SHA256:AES128-SHA",
                  "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256",
                  "ECDHE-ECDSA-NULL-SHA:NULL-SHA256"):
        rows.append((f"TLS 1.2 weak suites {suite}", "tls",
                     tls_probe(ssl.TLSVersion.TLSv1_2, suite + ":@SECLEVEL=0"), kinds("refused")))
    return rows


def slow_cases():
    return [
        ("4 stalled body (Content-Length 10, 5 bytes sent)", "slow", slow_probe(stalled_body), cut_by_server()),
        ("4 body trickling a byte a second", "slow", slow_probe(trickled_body), cut_by_server()),
        ("4 20,000 pipelined requests, responses never read", "slow", slow_probe(pipelined_unread), cut_by_server()),
        ("4 HTTP/2 INITIAL_WINDOW_SIZE 0 with 200 open streams", "slow", slow_probe(h2_zero_window),
         cut_by_server()),
    ]


# --- running --------------------------------------------------------------------

def healthz(srv):
    try:
        o = h1(srv, "https", req(headers=["Connection: close"]))
    except OSError:
        return False
    return o.kind == "response" and o.status == 200 and o.body == b"ok"


def attempt(probe, srv):
    try:
        return probe(srv)
    except Exception as e:  # noqa: BLE001 - a probe's own fault is a failed row, not a stop
        return Outcome("error", note=f"{type(e).__name__}: {e}")


class Runner:
    """Runs rows against one server, restarting it when a probe kills it."""

    def __init__(self, binary):
        self.binary = binary
        self.crashes = 0
        self.failures = []
        self._start()

    def _start(self):
        self.srv = kmserver.Server(self.binary)
        healthz(self.srv)  # the first request settles lazily built state
        self.fds_before = self.srv.socket_count()

    def _survived(self):
        """Whether the server lives; a crash may only show in the next
        request, so ask for /healthz before judging."""
        if not healthz(self.srv):
            try:
                self.srv.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        return self.srv.alive()

    def _death(self):
        self.crashes += 1
        tail = self.srv.log.decode(errors="replace").strip().splitlines()[-3:]
        o = Outcome("server died", note=f"exit {self.srv.proc.returncode}: {' | '.join(tail)[-300:]}")
        self.srv.stop()
        self._start()
        return o

    def report(self, row, o, seconds=None):
        name, listener, _, expect = row
        ok = expect.check(o)
        took = f"  ({seconds:.1f} s)" if seconds is not None else ""
        print(f"{'PASS' if ok else 'FAIL'}  [{listener:5}] {name}: expected {expect}, got {o}{took}", flush=True)
        if not ok:
            self.failures.append(name)

    def one_by_one(self, rows):
        for row in rows:
            t0 = time.monotonic()
            o = attempt(row[2], self.srv)
            if not self._survived():
                o = self._death()
            self.report(row, o, time.monotonic() - t0)

    def together(self, rows, workers):
        """Runs `rows` at once; if the server died meanwhile, runs them
        again one by one to find the probe that killed it."""
        results = {}
        threads = []
        gate = threading.Semaphore(workers)

        def go(i, probe):
            with gate:
                results[i] = attempt(probe, self.srv)
        for i, row in enumerate(rows):
            threads.append(threading.Thread(target=go, args=(i, row[2])))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if not self._survived():
            self._death()
            self.crashes -= 1  # counted again when found
            print("the server died during a batch; running it again one probe at a time", flush=True)
            self.one_by_one(rows)
            return
        for i, row in enumerate(rows):
            self.report(row, results[i])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary, filters = sys.argv[1], sys.argv[2:]
    rows = h1_cases() + h2_cases() + tls_cases()
    slow = slow_cases()
    if SLOW:
        rows += slow
    if filters:
        rows = [r for r in rows if any(f in r[0] for f in filters)]

    run = Runner(binary)
    try:
        # The memory probes sample the server's resident size: alone, first.
        # The others wait on their own connections, so they run side by
        # side; those that wait for the built-in time-outs all at once.
        memory = [r for r in rows if r[3].text == "bounded"]
        slow_rows = [r for r in rows if r[1] == "slow"]
        rest = [r for r in rows if r not in memory and r not in slow_rows]
        run.one_by_one(memory)
        run.together(rest, workers=8)
        if slow_rows:
            run.together(slow_rows, workers=len(slow_rows))
        elif not filters:
            print(f"skipped {len(slow)} probes that wait for the built-in time-outs; run with KM_HOSTILE_SLOW=1")

        # Afterwards: still serving, and every connection's descriptor gone.
        srv = run.srv
        alive = srv.alive() and healthz(srv)
        print(f"{'PASS' if alive else 'FAIL'}  after the probes /healthz answers 200")
        if not alive:
            run.failures.append("healthz after the probes")
        end = time.monotonic() + 15
        while srv.alive() and srv.socket_count() > run.fds_before and time.monotonic() < end:
            time.sleep(0.1)
        fds_after = srv.socket_count() if srv.alive() else -1
        fds_ok = 0 <= fds_after <= run.fds_before
        print(f"{'PASS' if fds_ok else 'FAIL'}  sockets {run.fds_before} before, {fds_after} after")
        if not fds_ok:
            run.failures.append("descriptors after the probes")
    finally:
        run.srv.stop()
    if run.crashes:
        print(f"the server died {run.crashes} time(s) and was restarted")
    if run.failures:
        print(f"\n{len(run.failures)} failed:\n  " + "\n  ".join(run.failures))
        sys.exit(1)
    print("\nall probes passed")


if __name__ == "__main__":
    main()
