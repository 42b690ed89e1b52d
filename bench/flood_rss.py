#!/usr/bin/python3
"""Resident memory of kestramar-server around a connection flood, and the
attempts a burst loses.

Starts a fresh `serve` on loopback (tests/hostile/kmserver.py), then:

  1. opens --connections TCP connections to the HTTPS listener at once
     (non-blocking connects, all in flight together), each sending the
     start of a TLS ClientHello and then nothing, and holds them until the
     server cuts them (its header deadline) or --hold seconds pass;
  2. closes what is left, waits --idle seconds with the server idle;
  3. prints VmRSS before, the highest VmRSS seen (sampled every 20 ms), and
     VmRSS after the idle wait, with the attempts whose connect did not
     complete within --connect-limit seconds (a full accept queue drops the
     handshake, and the client's retries run out).

  /usr/bin/python3 bench/flood_rss.py BUILD/cmd/kestramar-server/kestramar-server \\
      [--connections 15000] [--rounds 1] [--idle 30]

Only loopback is used. The process needs --connections descriptors (the
machine allows 20,000).
"""

import argparse
import errno
import os
import selectors
import socket
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "hostile"))
import kmserver  # noqa: E402

# A TLS record header and the first bytes of a ClientHello: the server waits
# for the rest until its header deadline.
PARTIAL_HELLO = bytes.fromhex("160301020001") + b"\x00\x01\xfc\x03\x03"


def flood(port, count, connect_limit, hold):
    """Opens `count` connections at once; (connected, failed)."""
    sel = selectors.DefaultSelector()
    pending = {}
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((kmserver.LOOPBACK, port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            continue
        sel.register(s, selectors.EVENT_WRITE)
        pending[s.fileno()] = s
    connected, failed = [], 0
    end = time.monotonic() + connect_limit
    while pending and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            sel.unregister(s)
            del pending[s.fileno()]
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                failed += 1
                s.close()
                continue
            try:
                s.send(PARTIAL_HELLO)
            except OSError:
                pass
            connected.append(s)
    failed += len(pending)
    for s in pending.values():
        sel.unregister(s)
        s.close()
    # Held until the server cuts them or `hold` passes.
    for s in connected:
        sel.register(s, selectors.EVENT_READ)
    open_ = {s.fileno(): s for s in connected}
    end = time.monotonic() + hold
    while open_ and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                del open_[s.fileno()]
                s.close()
    for s in open_.values():
        s.close()
    sel.close()
    return len(connected), failed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", help="path to kestramar-server")
    ap.add_argument("--connections", type=int, default=15000)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--connect-limit", type=float, default=10.0)
    ap.add_argument("--hold", type=float, default=30.0)
    ap.add_argument("--idle", type=float, default=30.0)
    args = ap.parse_args()
    with kmserver.Server(args.binary, plain=False) as server:
        time.sleep(1.0)
        sampler = kmserver.PeakRss(server)
        before = sampler.rest
        for r in range(args.rounds):
            connected, failed = flood(server.https_port, args.connections, args.connect_limit, args.hold)
            print(f"round {r + 1}: {args.connections} attempts, {connected} connected, {failed} failed")
        time.sleep(args.idle)
        peak = sampler.stop()
        after = server.status()["VmRSS"]
        print(f"VmRSS before {before // 1024} MiB, peak {peak // 1024} MiB, "
              f"{args.idle:.0f} s after {after // 1024} MiB ({100 * (after - before) / before:+.0f} %)")
        if not server.alive():
            sys.exit("the server died")


if __name__ == "__main__":
    main()
