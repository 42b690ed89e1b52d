"""The device side of the server tunnel and other device routes, spoken by
the independent peer as a given machine:

  /usr/bin/python3 tunnel.py BASE_URL CAFILE MACHINE_HEX SCENARIO [ARG]

  https [JSON]  POST /tunnel/server, TLS over the stream (ssl.MemoryBIO),
                one HTTP/1.1 request; prints the status and the answer.
                JSON may give the request: {"path", "host", "headers"}
                (default: GET /front, Host front)
  flood SIZE    POST /tunnel/server and SIZE raw bytes as the window allows;
                prints "stalled N" once no window came for a second, then
                the JSON summary once everything went out
  ended         POST /tunnel/server and waits for the server to end it
  drop          POST /tunnel/server, then closes the control connection
  dns HEX       POST /dns with the query (wire format, hex) built by
                dnspython; prints the parsed reply's answers
  assertion JSON  POST /assertion; verifies the token with jwcrypto against
                the key set in the file named by "jwks" (at the server's "now",
                Unix seconds) and prints its claims

Each scenario prints one JSON object (flood one line before it).
"""
import asyncio
import json
import os
import ssl
import sys
import time

import h2.events

sys.path.insert(0, os.path.dirname(__file__))
from peer import H2, open_channel  # noqa: E402


class Client(H2):
    """H2 with events put back: what came with a response head is handed
    out by the next call of events()."""

    def __init__(self, ch):
        super().__init__(ch)
        self.kept = []

    async def events(self):
        if self.kept:
            out, self.kept = self.kept, []
            return out
        return await super().events()


async def connect(base, cafile, machine):
    ws, ch = await open_channel(base, cafile, static=bytes.fromhex(machine))
    c = Client(ch)
    await c.start()
    return ws, c


async def open_tunnel(c):
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, [(":method", "POST"), (":path", "/tunnel/server"), (":scheme", "https"),
                              (":authority", "ctrl")], end_stream=False)
    await c.flush()
    while True:
        evs = await c.events()
        for i, ev in enumerate(evs):
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                c.kept = evs[i + 1:]
                return sid, int(dict(ev.headers)[":status"])


def http_request(arg):
    req = json.loads(arg) if arg else {}
    lines = ["GET %s HTTP/1.1" % req.get("path", "/front"), "Host: %s" % req.get("host", "front")]
    lines += ["%s: %s" % kv for kv in req.get("headers", {}).items()]
    lines += ["Connection: close", "", ""]
    return "\r\n".join(lines).encode()


async def https(base, cafile, machine, arg=""):
    ws, c = await connect(base, cafile, machine)
    sid, status = await open_tunnel(c)
    if status != 200:
        return {"status": status}
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    ctx.set_alpn_protocols(["http/1.1"])
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_hostname="localhost")
    request_sent, answer, ended = False, b"", False

    async def pump():
        data = out.read()
        if data:
            c.conn.send_data(sid, data)
            await c.flush()

    while not ended:
        try:
            if not request_sent:
                tls.do_handshake()
                tls.write(http_request(arg))
                request_sent = True
            while True:
                chunk = tls.read(65536)
                if not chunk:
                    ended = True
                    break
                answer += chunk
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            ended = True
        await pump()
        if ended:
            break
        for ev in await c.events():
            if isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                inc.write(ev.data)
                c.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                inc.write_eof()
    await ws.close()
    return {"status": status, "answer": answer.decode(errors="replace")}


async def flood(base, cafile, machine, size):
    ws, c = await connect(base, cafile, machine)
    sid, status = await open_tunnel(c)
    if status != 200:
        return {"status": status}
    sent, stalled, chunk = 0, None, b"\x00" * 16384
    while sent < size:
        room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, size - sent)
        if room > 0:
            c.conn.send_data(sid, chunk[:room])
            sent += room
            await c.flush()
            continue
        try:
            await asyncio.wait_for(c.events(), 1.0)
        except asyncio.TimeoutError:
            if stalled is None:
                stalled = sent
                print("stalled %d" % sent, flush=True)
            await c.events()
    c.conn.end_stream(sid)
    await c.flush()
    await ws.close()
    return {"status": status, "sent": sent, "stalled": stalled}


async def ended(base, cafile, machine):
    ws, c = await connect(base, cafile, machine)
    sid, status = await open_tunnel(c)
    start = time.monotonic()
    while True:
        for ev in await c.events():
            if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                await ws.close()
                return {"status": status, "ended_after": round(time.monotonic() - start, 2)}


async def drop(base, cafile, machine):
    ws, c = await connect(base, cafile, machine)
    sid, status = await open_tunnel(c)
    await ws.close()
    return {"status": status}


async def call(c, path, body, ctype):
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, [(":method", "POST"), (":path", path), (":scheme", "https"), (":authority", "ctrl"),
                              ("content-type", ctype)], end_stream=False)
    c.conn.send_data(sid, body, end_stream=True)
    await c.flush()
    status, data = None, b""
    while True:
        for ev in await c.events():
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                status = int(dict(ev.headers)[":status"])
            elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                data += ev.data
                c.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                return status, data


async def dns_query(base, cafile, machine, name):
    import dns.message
    import dns.rdatatype
    ws, c = await connect(base, cafile, machine)
    q = dns.message.make_query(name, dns.rdatatype.A, use_edns=0, payload=4096)
    status, data = await call(c, "/dns", q.to_wire(), "application/dns-message")
    await ws.close()
    if status != 200:
        return {"status": status, "body": data.decode(errors="replace")}
    r = dns.message.from_wire(data)
    return {"status": status, "id_matches": r.id == q.id, "rcode": dns.rcode.to_text(r.rcode()),
            "answers": [rr.to_text() for rrset in r.answer for rr in rrset]}


async def assertion(base, cafile, machine, arg):
    from jwcrypto import jwk, jwt
    req = json.loads(arg)
    ws, c = await connect(base, cafile, machine)
    status, data = await call(c, "/assertion", json.dumps({"peer": req["peer"], "domain": req["domain"]}).encode(),
                              "application/json")
    await ws.close()
    if status != 200:
        return {"status": status, "body": data.decode(errors="replace")}
    keys = jwk.JWKSet.from_json(open(req["jwks"]).read())
    # The server runs on a test clock: its "now" is given.
    leeway = abs(time.time() - req["now"]) + 60
    token = jwt.JWT(check_claims={"aud": req["domain"], "exp": None}, algs=["RS256"])
    token.leeway = leeway
    token.deserialize(json.loads(data)["assertion"], keys)
    return {"status": status, "claims": json.loads(token.claims)}


def main():
    base, cafile, machine, scenario = sys.argv[1:5]
    arg = sys.argv[5] if len(sys.argv) > 5 else ""
    if scenario == "https":
        out = asyncio.run(https(base, cafile, machine, arg))
    elif scenario == "flood":
        out = asyncio.run(flood(base, cafile, machine, int(arg)))
    elif scenario == "ended":
        out = asyncio.run(ended(base, cafile, machine))
    elif scenario == "drop":
        out = asyncio.run(drop(base, cafile, machine))
    elif scenario == "dns":
        out = asyncio.run(dns_query(base, cafile, machine, arg))
    elif scenario == "assertion":
        out = asyncio.run(assertion(base, cafile, machine, arg))
    else:
        sys.exit("unknown scenario " + scenario)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
