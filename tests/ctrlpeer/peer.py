"""An independent control-channel peer: fetches the server key, opens the
WebSocket, runs the Noise IK initiator, and speaks HTTP/2 inside with h2.

  /usr/bin/python3 peer.py BASE_URL CAFILE SCENARIO [ARG]

BASE_URL is "https://127.0.0.1:PORT". Each scenario prints one JSON object.
Debian packages only: python3-websockets, python3-cryptography, python3-h2.
"""
import asyncio
import json
import os
import ssl
import sys
import time
import urllib.request

import h2.config
import h2.connection
import h2.events
import h2.settings
import websockets

sys.path.insert(0, os.path.dirname(__file__))
import noise_ik  # noqa: E402

PROLOGUE = b"kestramar-ctrl-v1"
MAX_PLAIN = 65519


def tls(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    return ctx


def fetch_key(base, cafile):
    with urllib.request.urlopen(base + "/ctrl/v1/key", context=tls(cafile), timeout=60) as r:
        return r.headers.get("Content-Type"), r.read()


class Channel:
    """Noise frames over the WebSocket's binary messages."""

    def __init__(self, ws):
        self.ws, self.buf = ws, b""

    async def _exact(self, n):
        while len(self.buf) < n:
            self.buf += await self.ws.recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    async def read_frame(self):
        n = int.from_bytes(await self._exact(2), "big")
        return await self._exact(n)

    async def write_frame(self, payload):
        await self.ws.send(len(payload).to_bytes(2, "big") + payload)

    async def handshake(self, server_key, payload=b"\x01", static=None):
        self.static = static or os.urandom(32)
        hs = noise_ik.Handshake(True, self.static, server_key, PROLOGUE)
        await self.write_frame(hs.write1(payload))
        hs.read2(await self.read_frame())
        self.send, self.recv = hs.split()

    async def write(self, data):
        for i in range(0, len(data), MAX_PLAIN):
            await self.write_frame(self.send.encrypt(b"", data[i:i + MAX_PLAIN]))

    async def read(self):
        while True:
            pt = self.recv.decrypt(b"", await self.read_frame())
            if pt:
                return pt


async def open_channel(base, cafile, headers=None, origin=None, static=None):
    _, doc = fetch_key(base, cafile)
    key = bytes.fromhex(json.loads(doc)["publicKey"][len("mkey:"):])
    url = "wss" + base[len("https"):] + "/ctrl/v1"
    ws = await websockets.connect(url, ssl=tls(cafile), extra_headers=headers or {}, origin=origin,
                                  compression=None, max_size=None, open_timeout=60)
    ch = Channel(ws)
    await ch.handshake(key, static=static)
    return ws, ch


class H2:
    def __init__(self, ch):
        self.ch = ch
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))

    async def start(self):
        self.conn.initiate_connection()
        await self.flush()

    async def flush(self):
        data = self.conn.data_to_send()
        if data:
            await self.ch.write(data)

    async def events(self):
        evs = self.conn.receive_data(await self.ch.read())
        await self.flush()
        return evs

    async def request(self, method, path, body=None):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "https"), (":authority", "ctrl")]
        if body is not None:
            hdrs.append(("content-type", "application/json"))
        self.conn.send_headers(sid, hdrs, end_stream=body is None)
        if body is not None:
            self.conn.send_data(sid, body, end_stream=True)
        await self.flush()
        return sid


async def call(base, cafile, path, body):
    ws, ch = await open_channel(base, cafile)
    c = H2(ch)
    await c.start()
    sid = await c.request("POST", path, body.encode())
    status, data = None, b""
    while True:
        for ev in await c.events():
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                status = dict(ev.headers)[":status"]
            elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                data += ev.data
                c.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                await ws.close()
                return {"status": status, "body": data.decode()}


async def stream(base, cafile, path, count):
    """Reads `count` newline-ended messages of a response that never ends."""
    ws, ch = await open_channel(base, cafile)
    c = H2(ch)
    await c.start()
    sid = await c.request("GET", path)
    lines, pending = [], b""
    while len(lines) < count:
        for ev in await c.events():
            if isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                pending += ev.data
                c.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    lines.append(line.decode())
    await ws.close()
    return {"messages": lines[:count]}


async def streams(base, cafile, path, count):
    """Opens `count` streams at once (past the server's limit if need be)."""
    ws, ch = await open_channel(base, cafile)
    c = H2(ch)
    await c.start()
    settled = False
    while not settled:  # until the server's SETTINGS arrive
        settled = any(isinstance(ev, h2.events.RemoteSettingsChanged) for ev in await c.events())
    limit = c.conn.remote_settings.max_concurrent_streams
    # h2 keeps to the limit itself; raise it locally so the server must refuse.
    c.conn.remote_settings._settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = [count + 1]
    sids = [await c.request("GET", path) for _ in range(count)]
    refused, goaway, after = [], None, None
    while not refused and goaway is None:
        for ev in await c.events():
            if isinstance(ev, h2.events.StreamReset):
                refused.append([sids.index(ev.stream_id) + 1, int(ev.error_code)])
            elif isinstance(ev, h2.events.ConnectionTerminated):
                goaway = [int(ev.last_stream_id), int(ev.error_code)]
    if goaway is None:
        # The channel lives on: once one held stream is ended, a new call
        # fits under the limit again.
        c.conn.reset_stream(sids[0])
        await c.flush()
        sid = await c.request("GET", "/echo")
        while after is None and goaway is None:
            for ev in await c.events():
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    after = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == sid:
                    after = -int(ev.error_code)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    goaway = [int(ev.last_stream_id), int(ev.error_code)]
    await ws.close()
    return {"limit": limit, "refused": refused, "goaway": goaway, "after": after, "last_id": sids[-1]}


async def silent(base, cafile, limit):
    """Opens a channel and sends no HTTP/2 preface: seconds until it is closed."""
    ws, ch = await open_channel(base, cafile)
    start = time.monotonic()
    try:
        await asyncio.wait_for(ch.read(), limit)
        return {"closed": False, "answered": True}
    except asyncio.TimeoutError:
        return {"closed": False}
    except websockets.exceptions.ConnectionClosed:
        return {"closed": True, "after": round(time.monotonic() - start, 1)}


async def origin(base, cafile, value):
    url = "wss" + base[len("https"):] + "/ctrl/v1"
    try:
        ws = await websockets.connect(url, ssl=tls(cafile), origin=value or None, compression=None, open_timeout=10)
        await ws.close()
        return {"status": 101}
    except websockets.exceptions.InvalidStatusCode as e:
        return {"status": e.status_code}


async def big(base, cafile, size):
    ws, ch = await open_channel(base, cafile)
    await ws.send(b"\x00" * size)
    try:
        await asyncio.wait_for(ws.recv(), 10)
        return {"closed": False}
    except websockets.exceptions.ConnectionClosed as e:
        return {"closed": True, "code": e.code}


def main():
    base, cafile, scenario = sys.argv[1:4]
    arg = sys.argv[4] if len(sys.argv) > 4 else ""
    if scenario == "vectors":
        import check_vectors
        check_vectors.main(arg)
        out = {"ok": True}
    elif scenario == "key":
        ctype, body = fetch_key(base, cafile)
        out = {"content_type": ctype, "body": body.decode()}
    elif scenario == "call":
        out = asyncio.run(call(base, cafile, "/echo", arg))
    elif scenario == "stream":
        out = asyncio.run(stream(base, cafile, "/forever", int(arg)))
    elif scenario == "streams":
        out = asyncio.run(streams(base, cafile, "/hold", int(arg)))
    elif scenario == "silent":
        out = asyncio.run(silent(base, cafile, float(arg)))
    elif scenario == "origin":
        out = asyncio.run(origin(base, cafile, arg))
    elif scenario == "big":
        out = asyncio.run(big(base, cafile, int(arg)))
    else:
        sys.exit("unknown scenario " + scenario)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
