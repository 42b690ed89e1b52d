#!/usr/bin/python3
"""The threads of a running kestramar-server: one set of event loops and
one worker pool for the whole process.

Starts `serve` pinned to two processors of this process's own, waits until
it listens, and compares its thread count with the threads the process is
made of. A component that starts a loop or pool of its own (rather than
running on the process's) shows up as extra threads.

  /usr/bin/python3 tests/hostile/threads_test.py BIN
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kmserver  # noqa: E402

# With two usable processors the shared runtime runs the shared loop on two
# threads, two connection loops and two workers.
RUNTIME = {"shared loop": 2, "connection loops": 2, "worker pool": 2}
# Threads of one each, whatever the processors.
FIXED = {
    "main": 1,
    "signal watcher": 1,
    "clock timers": 1,
    "database checkpointer": 1,
    "certificate manager": 1,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cpus = sorted(os.sched_getaffinity(0))[:2]
    expected = sum(RUNTIME.values()) + sum(FIXED.values())
    with kmserver.Server(sys.argv[1], plain=False, cpus=",".join(map(str, cpus))) as srv:
        got = len(os.listdir(f"/proc/{srv.pid}/task"))
    parts = ", ".join(f"{n} {k}" for k, n in {**RUNTIME, **FIXED}.items())
    if got != expected:
        print(f"FAIL  the server runs {got} threads; expected {expected}: {parts}")
        return 1
    print(f"PASS  the server runs {got} threads: {parts}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
