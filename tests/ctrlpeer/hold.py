"""Holds one control channel open until the server closes it.

  /usr/bin/python3 hold.py BASE_URL CAFILE LIMIT_SECONDS

Writes "open" to standard error once the Noise handshake is done and the
HTTP/2 preface is sent, then prints one JSON object: {"closed": true,
"after": seconds} when the server closed the channel, {"closed": false}
when LIMIT_SECONDS passed first.
"""
import asyncio
import json
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
import peer  # noqa: E402


async def hold(base, cafile, limit):
    ws, ch = await peer.open_channel(base, cafile)
    c = peer.H2(ch)
    await c.start()
    print("open", file=sys.stderr, flush=True)
    start = time.monotonic()
    deadline = start + limit
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return {"closed": False}
            c.conn.receive_data(await asyncio.wait_for(ch.read(), left))
            await c.flush()
    except asyncio.TimeoutError:
        return {"closed": False}
    except websockets.exceptions.ConnectionClosed:
        return {"closed": True, "after": round(time.monotonic() - start, 1)}


if __name__ == "__main__":
    print(json.dumps(asyncio.run(hold(sys.argv[1], sys.argv[2], float(sys.argv[3])))), flush=True)
