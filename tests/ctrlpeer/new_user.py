"""A node of an organisation, and the organisation's resource host, over
the control channel of a running server:

  /usr/bin/python3 new_user.py BASE_URL CAFILE AUTH_KEY NODE_MACHINE_HEX HOST_MACHINE_HEX HOST_NODE_KEY

The node registers with the pre-auth key and a node key of its own, reads
the first message of its map stream; the host opens its own stream, the
node reports an endpoint, and the host's following maps are read up to the
one that shows the node. Prints one JSON object: {"register", "first",
"host_first", "report", "host_after"}; progress goes to standard error.
"""
import asyncio
import json
import os
import sys

import h2.events
import zstandard

sys.path.insert(0, os.path.dirname(__file__))
import node  # noqa: E402


class Stream:
    """One map stream: its status, then one decoded message at a time."""

    def __init__(self, ws, c, sid):
        self.ws, self.c, self.sid = ws, c, sid
        self.dec = zstandard.ZstdDecompressor().decompressobj()
        self.pending, self.lines, self.status = b"", [], None

    async def next(self):
        while not self.lines:
            for ev in await self.c.events():
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == self.sid:
                    self.status = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == self.sid:
                    self.c.conn.acknowledge_received_data(ev.flow_controlled_length, self.sid)
                    if self.status != 200:  # a refusal: a JSON error, not a stream
                        self.pending += ev.data
                        continue
                    self.pending += self.dec.decompress(ev.data)
                    while b"\n" in self.pending:
                        line, self.pending = self.pending.split(b"\n", 1)
                        self.lines.append(json.loads(line))
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == self.sid:
                    return {"end": True, "status": self.status, "body": self.pending.decode(errors="replace")}
        return self.lines.pop(0)

    async def close(self):
        await self.ws.close()


async def open_map(base, cafile, private, node_key):
    ws, c = await node.open_as(base, cafile, private)
    body = json.dumps({"version": 1, "nodeKey": node_key})
    sid = await c.request("POST", "/map", body.encode())
    return Stream(ws, c, sid)


def note(step, what):
    """Progress on standard error, for the test's failure message."""
    print(step, json.dumps(what)[:400], file=sys.stderr, flush=True)


async def run(base, cafile, auth_key, mine, host_private, host_node):
    out = {}
    node_key = "nodekey:" + os.urandom(32).hex()
    out["register"] = await node.request(base, cafile, mine, "/register", json.dumps({
        "version": 1, "nodeKey": node_key, "authKey": auth_key, "hostinfo": {"hostname": "newcomer"}}))
    note("register", out["register"])
    if out["register"]["status"] != 200:
        print(json.dumps(out))
        return

    s = await open_map(base, cafile, mine, node_key)
    out["first"] = await s.next()
    note("first", out["first"])
    await s.close()

    host = await open_map(base, cafile, host_private, host_node)
    out["host_first"] = await host.next()
    note("host_first", out["host_first"])
    out["report"] = await node.request(base, cafile, mine, "/report", json.dumps({"endpoints": ["198.51.100.7:41641"]}))
    note("report", out["report"])
    # The maps that follow, up to the one that shows the newcomer changed
    # (the host's own online state may come first).
    out["host_after"] = []
    for _ in range(5):
        m = await host.next()
        if m.get("keepAlive"):
            continue
        out["host_after"].append(m)
        note("host", m)
        if m.get("end") or any(p.get("name") == "newcomer" for p in m.get("peersUpsert", [])):
            break
    await host.close()
    print(json.dumps(out))


def main():
    base, cafile, auth_key, node_private, host_private, host_node = sys.argv[1:7]
    asyncio.run(run(base, cafile, auth_key, bytes.fromhex(node_private), bytes.fromhex(host_private), host_node))


if __name__ == "__main__":
    main()
