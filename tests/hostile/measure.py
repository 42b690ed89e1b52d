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
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h1client  # noqa: E402
import kmserver  # noqa: E402

MIB = 1 << 20


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


def report(name, server, rest, peak, note=""):
    time.sleep(2.0)  # let frees and closes land before the "after" figure
    st = server.status() if server.alive() else {"VmRSS": -1, "VmHWM": -1}
    line = (f"{name}: rest {rest // 1024} MiB, peak VmRSS {peak // 1024} MiB, VmHWM {st['VmHWM'] // 1024} MiB, "
            f"after {st['VmRSS'] // 1024} MiB, alive {server.alive()}")
    print(line + (f" ({note})" if note else ""), flush=True)


# --- bodies -------------------------------------------------------------------

def scenario_bodies(binary, conns, body_mib):
    with kmserver.Server(binary, plain=False) as server:
        sampler = kmserver.PeakRss(server)
        answers = h1client.body_flood(server, conns, body_mib * MIB, timeout=120)
        peak = sampler.stop()
        counts = {c: answers.count(c) for c in set(answers)}
        report(f"bodies ({conns} x {body_mib} MiB over HTTPS to /healthz)", server, sampler.rest, peak,
               f"answers {counts}")


# --- h2 -----------------------------------------------------------------------

def scenario_h2(binary, body_mib, ceiling_mib):
    import h2client

    with kmserver.Server(binary, plain=False) as server:
        sampler = kmserver.PeakRss(server)
        c = h2client.H2Conn(server.https_port, h1client.tls_context(("h2",)), timeout=30)
        c.pump(lambda c: 3 in c.peer_settings or 4 in c.peer_settings, 10)
        streams_allowed = c.peer_settings.get(3, 1000)
        size = body_mib * MIB
        sids = h2client.open_body_streams(c, streams_allowed, size)
        sent, stopped = h2client.send_bodies(c, sids, size, lambda: sampler.current() <= ceiling_mib * 1024,
                                             idle_limit=10)
        if stopped == "stopped":
            stopped = f"stopped at the {ceiling_mib} MiB safety ceiling"
        peak = sampler.stop()
        c.close()
        report(f"h2 (1 connection, {streams_allowed} streams x {body_mib} MiB)", server, sampler.rest, peak,
               f"initial window {c.peer_settings.get(4, 65535)}, sent {sent // MIB} MiB, {stopped}, "
               f"answers {h2client.stream_outcomes(c, sids)}")


# --- idle ---------------------------------------------------------------------

def idle_worker(port, count, pipe):
    socks = []
    failed = 0
    for _ in range(count):
        try:
            s = h1client.tls_connect(port, timeout=30)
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
        fds_rest = server.fd_count()
        sampler = kmserver.PeakRss(server)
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
        report(f"idle ({total} TLS connections held, then cut)", server, sampler.rest, peak,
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
