#!/usr/bin/env python3
"""The include graph of one package, from the `#include "..."` lines of the
tree (no build needed).

  scripts/include_graph.py [PACKAGE]      (default internal/core)

Prints, for each header of PACKAGE: whether it reaches PACKAGE's core.h
(directly or through other headers), and how many translation units of the
whole tree (.cpp files under platform, internal, cmd, tests and bench)
include it, directly or not. Ends with the headers that include core.h
directly, the cycles among the package's headers, and how many of its
sources include core.h.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TREES = ("platform", "internal", "cmd", "tests", "bench")


def sources():
    for tree in TREES:
        for d, _, files in os.walk(os.path.join(ROOT, tree)):
            for f in files:
                if f.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(d, f), ROOT)


def direct_includes(files):
    graph = {}
    for f in files:
        with open(os.path.join(ROOT, f), errors="replace") as fh:
            graph[f] = [i for i in INCLUDE.findall(fh.read()) if os.path.exists(os.path.join(ROOT, i))]
    return graph


def closure(graph, start, memo):
    if start in memo:
        return memo[start]
    memo[start] = set()  # cuts cycles
    seen = set()
    for i in graph.get(start, []):
        seen.add(i)
        seen |= closure(graph, i, memo)
    memo[start] = seen
    return seen


def main():
    package = sys.argv[1] if len(sys.argv) > 1 else "internal/core"
    files = list(sources())
    graph = direct_includes(files)
    memo = {}
    core_h = f"{package}/core.h"
    headers = sorted(f for f in files if f.startswith(package + "/") and f.endswith(".h"))
    units = [f for f in files if f.endswith(".cpp")]
    reach = {u: closure(graph, u, memo) | {u} for u in units}
    print(f"{'header':60} {'reaches core.h':>14} {'units':>6}")
    for h in headers:
        r = core_h in closure(graph, h, memo) or h == core_h
        n = sum(1 for u in units if h in reach[u])
        print(f"{h:60} {'yes' if r else 'no':>14} {n:>6}")
    direct = [h for h in headers if core_h in graph.get(h, [])]
    print(f"\nheaders of {package} that include core.h directly: {len(direct)}")
    for h in direct:
        print("  " + h)
    cycles = [h for h in headers if h in closure(graph, h, {})]
    print(f"headers of {package} on an include cycle: {len(cycles)}")
    for h in cycles:
        print("  " + h)
    own = [u for u in units if u.startswith(package + "/") and core_h in graph.get(u, [])]
    print(f"sources of {package} that include core.h directly: {len(own)}")
    print(f"translation units that include core.h: {sum(1 for u in units if core_h in reach[u])} of {len(units)}")


if __name__ == "__main__":
    main()
