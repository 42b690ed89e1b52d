#!/usr/bin/env python3
"""Prints what a build tree's steps cost, from its .ninja_log.

    scripts/build_cost.py [--since EPOCH_SECONDS] [--top N] BUILD_DIR

The total is the sum of the recorded steps' durations (CPU-seconds of a
serial build), split into production objects (what kestramar-server is
built from), test objects, benchmark objects, links and other steps (code
generation, precompiled headers of tests are counted as test objects).
Then the N slowest steps (20 by default). Each output counts once, with
its latest recorded duration, and only while the build still makes it. With --since, only the steps whose outputs
were written at or after that time: the steps of one run of ninja.
"""

import argparse
import os
import subprocess
import sys


def read_log(build):
    """{output: (seconds, mtime_seconds)} from the last entry of each output.

    A step with several outputs (a code generator's) is logged once per
    output, with the same times and command hash: it is kept under its
    first output only."""
    latest = {}
    with open(os.path.join(build, ".ninja_log"), encoding="utf-8") as log:
        header = log.readline()
        if not header.startswith("# ninja log v"):
            raise SystemExit(f"build_cost: {build}/.ninja_log is not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            latest[fields[3]] = (int(fields[0]), int(fields[1]), int(fields[2]), fields[4] if len(fields) > 4 else "")
    steps, seen = {}, set()
    for output, (start, end, mtime, command) in latest.items():
        if (start, end, command) in seen:
            continue
        seen.add((start, end, command))
        steps[output] = ((end - start) / 1000.0, mtime / 1e9)
    return steps


def production_inputs(build):
    """Every file kestramar-server is built from (empty when it is no target)."""
    run = subprocess.run(["ninja", "-C", build, "-t", "inputs", "kestramar-server"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return set()
    return set(run.stdout.split())


def is_object(output):
    return output.endswith((".o", ".gch", ".pch"))


def build_outputs(build):
    """(every output, outputs of link and archive rules) named in build.ninja;
    both empty when the tree has none."""
    outputs_all, links = set(), set()
    path = os.path.join(build, "build.ninja")
    if not os.path.exists(path):
        return outputs_all, links
    with open(path, encoding="utf-8") as ninja:
        for line in ninja:
            if not line.startswith("build "):
                continue
            outputs, _, rest = line[6:].partition(": ")
            rule = rest.split(" ", 1)[0]
            named = {o.replace("$:", ":").replace("$ ", " ") for o in outputs.split(" ") if o and o != "|"}
            outputs_all.update(named)
            if "_LINKER__" in rule:
                links.update(named)
    return outputs_all, links


def classify(output, production, links):
    if output in links:
        return "links"
    if not is_object(output):
        return "other"
    if output.startswith("bench/"):
        return "benchmarks"
    if output in production:
        return "production"
    return "tests"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--since", type=float, default=None)
    parser.add_argument("--top", type=int, default=20)
    args = parser.parse_args()

    steps = read_log(args.build)
    if args.since is not None:
        steps = {o: s for o, s in steps.items() if s[1] >= args.since}
    production = production_inputs(args.build)
    outputs, links = build_outputs(args.build)
    # The log keeps steps whose outputs the build no longer has (a source
    # moved, a program merged): only what the build makes now counts.
    if outputs:
        steps = {o: s for o, s in steps.items() if o in outputs}

    split = {"production": [0.0, 0], "tests": [0.0, 0], "benchmarks": [0.0, 0], "links": [0.0, 0],
             "other": [0.0, 0]}
    for output, (secs, _) in steps.items():
        part = split[classify(output, production, links)]
        part[0] += secs
        part[1] += 1
    total = sum(p[0] for p in split.values())
    print(f"build cost of {args.build}: {total:,.0f} s in {len(steps)} steps"
          + (" (this run)" if args.since is not None else ""))
    for name, (secs, count) in split.items():
        share = 100 * secs / total if total else 0
        print(f"  {name:<11} {secs:>9,.0f} s  {share:5.1f} %  {count:>5} steps")
    if args.top > 0 and steps:
        print(f"the {min(args.top, len(steps))} slowest steps:")
        for output, (secs, _) in sorted(steps.items(), key=lambda s: -s[1][0])[:args.top]:
            print(f"  {secs:>8.1f} s  {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
