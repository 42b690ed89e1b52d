"""The control peer speaking as a given machine: one call, or one stream
whose Zstandard-framed messages are printed one JSON line each as they
arrive.

  /usr/bin/python3 node.py BASE_URL CAFILE MACHINE_PRIVATE_HEX call PATH BODY
  /usr/bin/python3 node.py BASE_URL CAFILE MACHINE_PRIVATE_HEX stream PATH BODY COUNT

A call prints {"status", "content_type", "body"}. A stream prints
{"status", "content_type"}, then each message, then {"end": true} when the
server ends the reply, or {"closed": true} once COUNT messages were read.
Debian packages only: python3-websockets, python3-h2, python3-zstandard.
"""
import asyncio
import json
import os
import sys

import h2.events
import zstandard

sys.path.insert(0, os.path.dirname(__file__))
import peer  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def open_as(base, cafile, private):
    ws, ch = await peer.open_channel(base, cafile, static=private)
    c = peer.H2(ch)
    await c.start()
    return ws, c


async def call(base, cafile, private, path, body):
    emit(await request(base, cafile, private, path, body))


async def request(base, cafile, private, path, body):
    """One call on a channel of its own: {"status", "content_type", "body"}."""
    ws, c = await open_as(base, cafile, private)
    sid = await c.request("POST", path, body.encode())
    status, ctype, data = None, None, b""
    while True:
        for ev in await c.events():
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                h = dict(ev.headers)
                status, ctype = int(h[":status"]), h.get("content-type")
            elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                data += ev.data
                c.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                await ws.close()
                return {"status": status, "content_type": ctype, "body": data.decode()}


async def stream(base, cafile, private, path, body, count):
    ws, c = await open_as(base, cafile, private)
    sid = await c.request("POST", path, body.encode())
    dec = zstandard.ZstdDecompressor().decompressobj()
    pending, seen = b"", 0
    while seen < count:
        for ev in await c.events():
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                h = dict(ev.headers)
                emit({"status": int(h[":status"]), "content_type": h.get("content-type")})
            elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                c.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                try:
                    pending += dec.decompress(ev.data)
                except zstandard.ZstdError as e:
                    emit({"error": str(e), "data": ev.data[:64].hex()})
                    return
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    emit(json.loads(line))
                    seen += 1
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                emit({"end": True})
                await ws.close()
                return
    await ws.close()
    emit({"closed": True})


def main():
    base, cafile, private, scenario, path, body = sys.argv[1:7]
    key = bytes.fromhex(private)
    if scenario == "call":
        asyncio.run(call(base, cafile, key, path, body))
    elif scenario == "stream":
        asyncio.run(stream(base, cafile, key, path, body, int(sys.argv[7])))
    else:
        sys.exit("unknown scenario " + scenario)


if __name__ == "__main__":
    main()
