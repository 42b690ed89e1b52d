#!/usr/bin/env python3
"""Splits a heap profile's bytes by the component that allocated them.

Reads the stack file that `heaptrack_print -F FILE --flamegraph-cost-type
leaked` (or peak) writes, one "outermost;...;innermost bytes" line per
call stack, and charges each stack to the first component that one of its
frames names, searching from the innermost frame outwards, so that a
buffer a decoder allocates is charged to the decoder whoever drives it.

    bench/heap_split.py STACKS [ORGS]

With ORGS, also prints the bytes per organisation.
"""
import re
import sys

# In search order: the first pattern a frame matches names its component.
COMPONENTS = [
    ("map stream: zstd decoder", r"ZSTD_|zstd"),
    ("map stream: netmap and control client", r"controlclient::|controlproto::|stackSession|Agent::stackMap"),
    ("entry routes and certificates", r"agent::entry|entryProxy|certcache|CertIssuer|acme::|X509|PEM_|d2i_|SSL_CTX"),
    ("engine: userspace TCP/IP stack", r"ustack::"),
    ("engine: WireGuard and mesh", r"wireguard::|mesh::|noise|magicsock"),
    ("engine: data plane", r"dataplane::"),
    ("TLS (other)", r"SSL_|ssl3_|tls_|EVP_|OPENSSL_|CRYPTO_"),
    ("control server", r"control::"),
    ("agent (other)", r"agent::"),
    ("HTTP and runtime", r"http::|boost::asio|base::"),
    ("database", r"sqlite3|db::"),
]


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    orgs = int(sys.argv[2]) if len(sys.argv) == 3 else 0
    compiled = [(name, re.compile(p)) for name, p in COMPONENTS]
    totals = {}
    total = 0
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            stack, _, count = line.rstrip("\n").rpartition(" ")
            if not stack or not count.isdigit():
                continue
            n = int(count)
            total += n
            frames = stack.split(";")
            who = "other"
            for frame in reversed(frames):
                hit = next((name for name, p in compiled if p.search(frame)), None)
                if hit:
                    who = hit
                    break
            totals[who] = totals.get(who, 0) + n
    mib = 1024.0 * 1024.0
    print(f"{'component':44} {'MiB':>10} {'share':>7}" + (f" {'KiB/org':>10}" if orgs else ""))
    for who, n in sorted(totals.items(), key=lambda kv: -kv[1]):
        line = f"{who:44} {n / mib:10.2f} {100.0 * n / max(total, 1):6.1f}%"
        if orgs:
            line += f" {n / 1024.0 / orgs:10.1f}"
        print(line)
    print(f"{'total':44} {total / mib:10.2f}" + (f" {'':7} {total / 1024.0 / orgs:10.1f}" if orgs else ""))


if __name__ == "__main__":
    main()
