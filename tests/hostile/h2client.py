"""A small HTTP/2 client over TLS for hostile probes: frames in, frames out.

Frames are built and parsed with hyperframe, header blocks with hpack, so a
probe can send what no well-behaved client would (floods, bombs, resets).
"""

import select
import socket
import ssl
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def request_headers(path="/healthz", method="GET", extra=()):
    return [(":method", method), (":scheme", "https"), (":authority", "localhost"), (":path", path), *extra]


class H2Conn:
    """One HTTP/2 connection; `streams` maps a stream id to what came back."""

    def __init__(self, port, ctx, settings=None, timeout=10.0, rcvbuf=None):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # A small receive buffer makes the server's writes back up
            # as soon as this client stops reading.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(timeout)
        raw.connect(("127.0.0.1", port))
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        if self.sock.selected_alpn_protocol() != "h2":
            raise RuntimeError(f"ALPN gave {self.sock.selected_alpn_protocol()!r}, not h2")
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.buf = b""
        self.closed = False
        self.goaway = None  # error code of the server's GOAWAY
        self.peer_settings = {}
        self.send_window = 65535  # the connection's send window as the server granted it
        self.streams = {}  # id -> {"status": int|None, "rst": code|None, "ended": bool, "body": bytes}
        self.send(PREFACE + SettingsFrame(0, settings=settings or {}).serialize())

    def send(self, data):
        """Sends raw bytes; False when the server stopped reading or the connection is gone."""
        try:
            self.sock.sendall(data)
            return True
        except (socket.timeout, ssl.SSLWantWriteError):
            return False
        except (OSError, ssl.SSLError):
            self.closed = True
            return False

    def headers_frame(self, sid, headers, end_stream=True):
        f = HeadersFrame(sid, data=self.encoder.encode(headers))
        f.flags.add("END_HEADERS")
        if end_stream:
            f.flags.add("END_STREAM")
        return f.serialize()

    def request(self, sid, headers, end_stream=True):
        self.streams.setdefault(sid, _stream())
        return self.send(self.headers_frame(sid, headers, end_stream))

    def _frames(self, timeout):
        if not self.sock.pending():
            r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
            if not r:
                return []
        try:
            data = self.sock.recv(1 << 20)
        except ssl.SSLWantReadError:
            return []
        except (OSError, ssl.SSLError):
            data = b""
        if not data:
            self.closed = True
            return None
        self.buf += data
        out = []
        while len(self.buf) >= 9:
            f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
            if len(self.buf) < 9 + length:
                break
            f.parse_body(memoryview(self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
            out.append(f)
        return out

    def _handle(self, f):
        st = self.streams.setdefault(f.stream_id, _stream()) if f.stream_id else None
        if isinstance(f, SettingsFrame):
            if "ACK" not in f.flags:
                self.peer_settings.update(f.settings)
                self.send(SettingsFrame(0, flags=["ACK"]).serialize())
        elif isinstance(f, PingFrame):
            if "ACK" not in f.flags:
                self.send(PingFrame(0, data=f.opaque_data, flags=["ACK"]).serialize())
        elif isinstance(f, GoAwayFrame):
            self.goaway = f.error_code
        elif isinstance(f, WindowUpdateFrame):
            if st is None:
                self.send_window += f.window_increment
            else:
                st["credit"] += f.window_increment
        elif isinstance(f, RstStreamFrame):
            st["rst"] = f.error_code
        elif isinstance(f, (HeadersFrame, ContinuationFrame)):
            st["block"] += f.data
            if "END_HEADERS" in f.flags:
                try:
                    for k, v in self.decoder.decode(st["block"]):
                        if k == ":status":
                            st["status"] = int(v)
                except hpack.HPACKError:
                    pass
                st["block"] = b""
            if "END_STREAM" in f.flags:
                st["ended"] = True
        elif isinstance(f, DataFrame):
            st["body"] += f.data
            if "END_STREAM" in f.flags:
                st["ended"] = True
            if f.flow_controlled_length:
                self.send(WindowUpdateFrame(0, window_increment=f.flow_controlled_length).serialize())

    def pump(self, until, limit):
        """Reads frames until `until(self)` holds, the connection ends or `limit` s pass."""
        end = time.monotonic() + limit
        while not until(self):
            left = end - time.monotonic()
            if left <= 0:
                return False
            fs = self._frames(min(left, 0.5))
            if fs is None:
                return until(self)
            for f in fs:
                self._handle(f)
        return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _stream():
    return {"status": None, "rst": None, "ended": False, "body": b"", "block": b"", "credit": 0, "sent": 0}


def continuation_flood(conn, sid, frames, payload):
    """HEADERS without END_HEADERS, then `frames` CONTINUATION frames."""
    h = HeadersFrame(sid, data=conn.encoder.encode(request_headers()))
    c = ContinuationFrame(sid, data=payload)
    one = c.serialize()
    if not conn.send(h.serialize()):
        return
    batch = one * 64
    for _ in range(frames // 64):
        if not conn.send(batch):
            return


def rst_frame(sid, code=8):
    return RstStreamFrame(sid, error_code=code).serialize()


def ping_frame(i):
    return PingFrame(0, opaque_data=i.to_bytes(8, "big")).serialize()


def settings_frame():
    return SettingsFrame(0, settings={SettingsFrame.MAX_CONCURRENT_STREAMS: 100}).serialize()


def data_frame(sid, payload, end_stream=False):
    f = DataFrame(sid, data=payload)
    if end_stream:
        f.flags.add("END_STREAM")
    return f.serialize()


def open_body_streams(conn, count, size, path="/healthz"):
    """Opens `count` GET streams to `path`, each declaring a `size`-byte body
    still to come; their ids."""
    sids = [1 + 2 * i for i in range(count)]
    hdrs = request_headers(path, extra=[("content-length", str(size))])
    conn.send(b"".join(conn.headers_frame(sid, hdrs, end_stream=False) for sid in sids))
    for sid in sids:
        conn.streams.setdefault(sid, _stream())
    return sids


def send_bodies(conn, sids, size, keep_going, idle_limit=None, answer_wait=5.0):
    """Sends the `size`-byte bodies of `sids` as far as the server's windows
    let them through, until every stream is answered or reset, the
    connection ends, `keep_going()` turns false, or (with `idle_limit`) no
    window opens for that many seconds; once every body is sent, waits up
    to `answer_wait` s for the answers. (bytes sent, why it stopped)."""
    window = conn.peer_settings.get(SettingsFrame.INITIAL_WINDOW_SIZE, 65535)
    payload = b"x" * conn.peer_settings.get(SettingsFrame.MAX_FRAME_SIZE, 16384)
    sent, last_progress = 0, time.monotonic()

    def answered(sid):
        return conn.streams[sid]["status"] is not None or conn.streams[sid]["rst"] is not None

    while True:
        if conn.closed:
            return sent, "connection closed"
        if not keep_going():
            return sent, "stopped"
        batch = []
        for sid in sids:
            st = conn.streams[sid]
            room = min(window + st["credit"] - st["sent"], conn.send_window, len(payload), size - st["sent"])
            if room > 0 and st["status"] is None and st["rst"] is None:
                st["sent"] += room
                conn.send_window -= room
                sent += room
                batch.append(data_frame(sid, payload[:room], end_stream=st["sent"] == size))
        if batch:
            if not conn.send(b"".join(batch)):
                return sent, "connection closed"
            last_progress = time.monotonic()
        elif idle_limit is not None and time.monotonic() - last_progress > idle_limit:
            return sent, f"no window for {idle_limit} s"
        conn.pump(lambda c: False, 0.05 if batch else 0.5)
        if all(answered(s) for s in sids):
            return sent, "every stream answered"
        if all(conn.streams[s]["sent"] == size or answered(s) for s in sids):
            conn.pump(lambda c: all(answered(s) for s in sids), answer_wait)
            return sent, "every body sent"


def stream_outcomes(conn, sids):
    """How many of `sids` got each status, "RST", or "none" (no answer yet)."""
    counts = {}
    for sid in sids:
        st = conn.streams[sid]
        k = st["status"] if st["status"] is not None else ("RST" if st["rst"] is not None else "none")
        counts[k] = counts.get(k, 0) + 1
    return counts
