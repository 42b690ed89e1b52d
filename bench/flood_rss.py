#!/usr/bin/python3
"""Resident memory of kestramar-server around connection floods, and the
attempts a burst loses.

Starts a fresh `serve` on loopback (tests/hostile/kmserver.py), then runs
these phases one after another, each until the server has cut its clients
or --hold seconds pass:

  hello    --rounds times, --connections TCP connections opened at once
           (non-blocking connects, all in flight together), each sending
           the start of a TLS ClientHello and then nothing;
  control  --control connections that finish TLS, upgrade GET /ctrl/v1 to
           a WebSocket and then never start the channel's handshake (at most
           500 between connect and upgrade at a time, as with the next);
  slow     --slow connections over TLS, half trickling a request's header
           a byte a second, half a request's body;

then waits --idle seconds with the server idle and prints VmRSS before,
after each phase, the highest seen (sampled every 20 ms) and after the idle
wait, with the attempts whose connect or TLS handshake did not complete
within --connect-limit seconds (a full accept queue drops the handshake, and
the client's retries run out). --mix runs the hostile mix: three hello
rounds of 15,000, 10,000 control and 2,000 slow clients.

  /usr/bin/python3 bench/flood_rss.py BUILD/cmd/kestramar-server/kestramar-server \\
      [--connections 15000] [--rounds 1] [--control 0] [--slow 0] [--mix] [--idle 30] \\
      [--server-cpus 9,10] [--env NAME=VALUE]... [--maps]

Pin this script too, for example `taskset -c 11,12 python3 bench/flood_rss.py ...`.
--maps prints where the server's resident memory lies before and after
(main heap, per-thread allocator heaps, other anonymous memory, files).
Only loopback is used. The process needs --connections descriptors (the
machine allows 20,000).
"""

import argparse
import errno
import os
import selectors
import socket
import ssl
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "hostile"))
import h1client  # noqa: E402
import kmserver  # noqa: E402

# A TLS record header and the first bytes of a ClientHello: the server waits
# for the rest until its header deadline.
PARTIAL_HELLO = bytes.fromhex("160301020001") + b"\x00\x01\xfc\x03\x03"

CONTROL_UPGRADE = (b"GET /ctrl/v1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
SLOW_HEADER = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n"
# The setup call reads its body before it answers (the static routes answer
# at once and drop what follows).
SLOW_BODY = (b"POST /api/v1/setup HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             b"Content-Length: 100000\r\n\r\n{")

MIB = 1 << 20
# glibc reserves each thread's heap as one mapping of this size and alignment.
ARENA_RESERVATION = 64 * MIB


def connect_all(port, count, sel):
    """Starts `count` non-blocking connects to `port`; the sockets."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if s.connect_ex((kmserver.LOOPBACK, port)) not in (0, errno.EINPROGRESS):
            s.close()
            continue
        sel.register(s, selectors.EVENT_WRITE)
        socks.append(s)
    return socks


def hold(sel, open_, limit, trickle=None):
    """Reads from every socket in `open_` (registered for reading) until the
    server closes it or `limit` seconds pass; with `trickle`, sends that
    byte to each open socket once a second. Closes all of them."""
    end = time.monotonic() + limit
    next_tick = time.monotonic() + 1.0
    while open_ and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                open_.discard(s)
                s.close()
        if trickle and time.monotonic() >= next_tick:
            next_tick += 1.0
            for s in list(open_):
                try:
                    s.send(trickle)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                except OSError:
                    sel.unregister(s)
                    open_.discard(s)
                    s.close()
    for s in open_:
        sel.unregister(s)
        s.close()
    sel.close()


def flood_hello(port, count, connect_limit, limit):
    """`count` connections at once, each sending a partial ClientHello;
    (connected, failed)."""
    sel = selectors.DefaultSelector()
    pending = set(connect_all(port, count, sel))
    connected, failed = set(), count - len(pending)
    end = time.monotonic() + connect_limit
    while pending and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            pending.discard(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                failed += 1
                sel.unregister(s)
                s.close()
                continue
            try:
                s.send(PARTIAL_HELLO)
            except OSError:
                pass
            sel.modify(s, selectors.EVENT_READ)
            connected.add(s)
    failed += len(pending)
    for s in pending:
        sel.unregister(s)
        s.close()
    n = len(connected)
    hold(sel, connected, limit)
    return n, failed


def flood_tls(port, count, connect_limit, limit, request, wait_answer=False, trickle=None, window=500):
    """`count` connections, each finishing a TLS handshake and sending
    `request` (then, with `wait_answer`, reading a 101 response's header);
    at most `window` of them between connect and done at a time, as the
    handshakes of one client process take longer than the server's header
    deadline when all start at once. Those done are held until the server
    cuts them. (done, failed)."""
    ctx = h1client.tls_context()
    sel = selectors.DefaultSelector()
    state = {}  # socket -> "connect", "handshake" or "answer"
    done = set()
    answers = {}
    to_open, failed = count, 0

    def open_more():
        nonlocal to_open, failed
        n = min(to_open, window - len(state))
        if n <= 0:
            return
        to_open -= n
        socks = connect_all(port, n, sel)
        failed += n - len(socks)
        for s in socks:
            state[s] = "connect"

    def want(s, exc):
        sel.modify(s, selectors.EVENT_READ if isinstance(exc, ssl.SSLWantReadError) else selectors.EVENT_WRITE)

    def drop(s):
        nonlocal failed
        failed += 1
        sel.unregister(s)
        del state[s]
        s.close()

    def finish(s):
        sel.modify(s, selectors.EVENT_READ)
        del state[s]
        done.add(s)

    end = time.monotonic() + connect_limit
    open_more()
    while state and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            st = state.get(s)
            if st is None:
                continue  # done and held: read by hold() later
            if st == "connect":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s)
                    continue
                sel.unregister(s)
                del state[s]
                s = ctx.wrap_socket(s, server_hostname="localhost", do_handshake_on_connect=False)
                sel.register(s, selectors.EVENT_WRITE)
                state[s] = st = "handshake"
            if st == "handshake":
                try:
                    s.do_handshake()
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError) as e:
                    want(s, e)
                    continue
                except OSError:
                    drop(s)
                    continue
                try:
                    s.send(request)
                except OSError:
                    drop(s)
                    continue
                if not wait_answer:
                    finish(s)
                    continue
                sel.modify(s, selectors.EVENT_READ)
                state[s] = "answer"
                answers[s] = b""
                continue
            try:
                data = s.recv(4096)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                data = b""
            answers[s] += data
            if not data or (b"\r\n\r\n" in answers[s] and not answers[s].startswith(b"HTTP/1.1 101")):
                drop(s)
            elif b"\r\n\r\n" in answers[s]:
                finish(s)
        open_more()
    for s in state:
        sel.unregister(s)
        s.close()
    failed += len(state) + to_open
    # Held ones the server already cut are read as closed by hold().
    n = len(done)
    hold(sel, done, limit, trickle)
    return n, failed


def memory_map(pid):
    """Resident KiB of the process by kind of mapping."""
    kinds = {"main heap": 0, "thread heaps": 0, "other anonymous": 0, "files": 0}
    reservations = set()
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                start = int(fields[0].split("-")[0], 16)
                name = fields[5] if len(fields) > 5 else ""
                if name == "[heap]":
                    kind = "main heap"
                elif name.startswith("/"):
                    kind = "files"
                elif name == "":
                    base = start - start % ARENA_RESERVATION
                    if start == base:
                        reservations.add(base)
                    kind = "thread heaps" if base in reservations else "other anonymous"
                else:
                    kind = "other anonymous"  # stacks, vdso and the like
            elif fields[0] == "Rss:":
                kinds[kind] += int(fields[1])
    return kinds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", help="path to kestramar-server")
    ap.add_argument("--connections", type=int, default=15000)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--control", type=int, default=0, help="half-open control channel handshakes")
    ap.add_argument("--slow", type=int, default=0, help="slow headers and bodies, half each")
    ap.add_argument("--mix", action="store_true", help="3 rounds of 15,000, 10,000 control, 2,000 slow")
    ap.add_argument("--connect-limit", type=float, default=30.0)
    ap.add_argument("--hold", type=float, default=40.0)
    ap.add_argument("--idle", type=float, default=30.0)
    ap.add_argument("--server-cpus", help="taskset CPU list for the server, e.g. 9,10")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the server's environment")
    ap.add_argument("--maps", action="store_true", help="print where resident memory lies after the idle wait")
    args = ap.parse_args()
    if args.mix:
        args.connections, args.rounds, args.control, args.slow = 15000, 3, 10000, 2000
    extra_env = dict(e.split("=", 1) for e in args.env)
    with kmserver.Server(args.binary, plain=False, cpus=args.server_cpus, extra_env=extra_env) as server:
        time.sleep(1.0)
        sampler = kmserver.PeakRss(server)
        before = sampler.rest
        map_before = memory_map(server.pid)
        port = server.https_port
        phases = [(f"hello round {r + 1}", args.connections,
                   lambda n: flood_hello(port, n, args.connect_limit, args.hold)) for r in range(args.rounds)]
        if args.control:
            phases.append(("control", args.control,
                           lambda n: flood_tls(port, n, args.connect_limit, args.hold, CONTROL_UPGRADE, True)))
        if args.slow:
            phases.append(("slow headers", args.slow // 2,
                           lambda n: flood_tls(port, n, args.connect_limit, args.hold, SLOW_HEADER, trickle=b"x")))
            phases.append(("slow bodies", args.slow - args.slow // 2,
                           lambda n: flood_tls(port, n, args.connect_limit, args.hold, SLOW_BODY, trickle=b"x")))
        total_failed = 0
        for name, count, run in phases:
            if count <= 0:
                continue
            t0 = time.monotonic()
            done, failed = run(count)
            total_failed += failed
            print(f"{name}: {count} attempts, {done} connected, {failed} failed, {time.monotonic() - t0:.0f} s, "
                  f"VmRSS now {sampler.current() // 1024} MiB, peak so far {sampler.peak // 1024} MiB", flush=True)
        time.sleep(args.idle)
        peak = sampler.stop()
        after = server.status()["VmRSS"]
        print(f"VmRSS before {before // 1024} MiB, peak {peak // 1024} MiB, "
              f"{args.idle:.0f} s after {after // 1024} MiB ({100 * (after - before) / before:+.0f} %); "
              f"{total_failed} failed attempts")
        if args.maps:
            map_after = memory_map(server.pid)
            print("resident before and after, MiB: " +
                  ", ".join(f"{k} {map_before[k] // 1024} -> {map_after[k] // 1024}" for k in map_after))
        trims = [line for line in server.log.decode(errors="replace").splitlines() if "component=memory" in line]
        print(f"{len(trims)} trims logged" + "".join(f"\n  {line}" for line in trims))
        if not server.alive():
            sys.exit("the server died")


if __name__ == "__main__":
    main()
