#!/usr/bin/env python3
"""Which libraries of a program write to the database.

Every write goes through the domain service: the libraries that may begin
a write transaction or use the writer connection are the domain service
(km_core), the store and the database layer. This reads the link command
of PROGRAM from the Ninja build in BUILD_DIR, lists the undefined symbols
of each static library on it (nm) and fails when any other library calls
the store's Write, the database's Write or its writer connection.

  scripts/check_writers.py BUILD_DIR PROGRAM
"""

import os
import re
import shlex
import subprocess
import sys

# The entry points of a write: Store::Write and DB::Write are templates over
# the first two; statements on the writer connection (DB::Writer()) show
# when the compiler calls its final class directly.
WRITER_SYMBOLS = (
    "kestramar::store::Store::WriteImpl(",
    "kestramar::db::DB::AcquireWriter(",
    "kestramar::db::DB::WriterHandle::",
)
ALLOWED = {"libkm_core.a", "libkm_store.a", "libkm_db.a"}


def link_libraries(build, program):
    rel = os.path.relpath(program, build)
    out = subprocess.run(["ninja", "-C", build, "-t", "commands", rel], capture_output=True, text=True,
                         check=True).stdout.strip().splitlines()
    if not out:
        sys.exit(f"check_writers: no link command for {rel}")
    libs = [t for t in shlex.split(out[-1]) if t.endswith(".a") and os.path.basename(t).startswith("lib")]
    return sorted({os.path.normpath(os.path.join(build, t)) for t in libs})


def writer_uses(lib):
    out = subprocess.run(["nm", "-C", "--undefined-only", "-A", lib], capture_output=True, text=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        for sym in WRITER_SYMBOLS:
            if sym in line:
                member = re.match(r"[^:]*:([^:]*):", line)
                found.setdefault(member.group(1) if member else "?", set()).add(sym.rstrip("("))
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, program = sys.argv[1], sys.argv[2]
    libs = link_libraries(build, program)
    if not any(os.path.basename(l) == "libkm_core.a" for l in libs):
        sys.exit(f"check_writers: {program} does not link km_core; is this the right program?")
    failures = []
    for lib in libs:
        name = os.path.basename(lib)
        if name in ALLOWED:
            continue
        for obj, syms in sorted(writer_uses(lib).items()):
            failures.append(f"{name}({obj}) calls {', '.join(sorted(syms))}")
    checked = len(libs) - len([l for l in libs if os.path.basename(l) in ALLOWED])
    if failures:
        print("FAIL  libraries outside the domain service that write to the database "
              "(go through an operation of the service instead):")
        for f in failures:
            print("  " + f)
        return 1
    print(f"PASS  none of the {checked} other libraries of {os.path.basename(program)} writes to the database")
    return 0


if __name__ == "__main__":
    sys.exit(main())
