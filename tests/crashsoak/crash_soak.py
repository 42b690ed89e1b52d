#!/usr/bin/python3
"""Crash soak: writes to a real `kestramar-server serve` through the REST API
from several threads, kills it with SIGKILL at random times, starts it again
on the same data directory, and after every cycle checks the database and
that every acknowledged write is there with its last acknowledged value.

    crash_soak.py SERVER SEED [--cycles N] [--threads N] [--seed N]
                  [--quiet-ms N] [--backup-every N] [--fresh-every N]
                  [--work DIR] [--enospc]

SERVER is the kestramar-server executable, SEED the km-api-seed helper that
prepares the data directory (an organisation, its owner and a personal access
token). Each cycle:
  - starts the server on the data directory left by the last kill and asks
    for something with a token that was made before the kill and never used
    since (its first use is recorded in the first commit of the new process),
    takes an online copy with `kestramar-server backup` right after it and
    checks the copy; then the seeder's token and a sample of the others made
    so far must still be accepted (the check after the kill finds every one
    of them stored);
  - writes at full speed in two bursts with a quiet time between (in which
    the log is copied back and then begun again over its older frames):
    teams created and renamed, service accounts created, every request
    carrying one of the tokens at random (the owner's personal access token
    or a service account's), so that the server records their last use on
    its own, beside the request writes;
  - in some cycles takes another online copy under the load, and checks it;
  - kills the server with SIGKILL after a random time, copies what the kill
    left (the database and its log) and checks the copy: integrity, foreign
    keys, and every acknowledged create and update.
It stops at the first bad cycle and keeps the work directory (the data
directory, the copies and the server's log) for study; a clean run removes it.

Every --fresh-every cycles (default 25) the run begins again on a new data
directory, seeded afresh, with a ledger of its own: every cycle writes a
few thousand rows and checks all of them, so on one ever-growing database
each cycle would take longer than the one before; this way the 500th costs
what the first did.

With --enospc the data directory lives on a small tmpfs (root only; the run
skips with exit 77 where it cannot mount one) that the run fills up: writes
must fail with an error answer, reads must go on, and nothing acknowledged may
be lost.

Standard library only. Traffic goes to loopback only.
"""

import argparse
import base64
import http.client
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
PUBLIC_URL = "https://localhost:8443"
SKIP = 77


class Bad(Exception):
    """A cycle found lost or damaged data."""


def log(msg):
    print(f"crash_soak: {msg}", flush=True)


class Ledger:
    """What the server acknowledged, and what it was asked without answering.

    A team's stored name may be its last acknowledged one or one sent after
    it whose answer never came (the kill fell in between)."""

    def __init__(self):
        self.lock = threading.RLock()  # snapshot_and_sent_counts takes it around snapshot
        self.teams = {}  # id -> {"acked": (name, desc), "pending": set()}
        # (service account id, secret) acknowledged: those the load uses (the
        # seeded token's id is None), and those made in this cycle, which it
        # never uses.
        self.tokens = []
        self.fresh = []
        self.acked_writes = 0

    def add_team(self, team_id, value):
        with self.lock:
            self.teams[team_id] = {"acked": value, "pending": set(), "sent": [value]}
            self.acked_writes += 1

    def send_update(self, team_id, value):
        with self.lock:
            self.teams[team_id]["pending"].add(value)
            self.teams[team_id]["sent"].append(value)

    def ack_update(self, team_id, value):
        with self.lock:
            t = self.teams[team_id]
            t["acked"] = value
            t["pending"].clear()
            self.acked_writes += 1

    def add_token(self, token_id, secret):
        with self.lock:
            self.fresh.append((token_id, secret))
            self.acked_writes += 1

    def take_fresh(self):
        """The tokens made since the last call, from now on also used by the load."""
        with self.lock:
            fresh, self.fresh = self.fresh, []
            self.tokens.extend(fresh)
            return fresh

    def pick_token(self, rng):
        with self.lock:
            return rng.choice(self.tokens)[1]

    def snapshot(self):
        with self.lock:
            return {k: (v["acked"], set(v["pending"])) for k, v in self.teams.items()}, self.tokens + self.fresh

    def snapshot_and_sent_counts(self):
        """snapshot() and, per team, how many values were sent, at one time:
        a value sent between the two would be neither pending in the one nor
        sent after the other."""
        with self.lock:
            return self.snapshot(), {k: len(v["sent"]) for k, v in self.teams.items()}

    def sent_since(self, counts):
        """Per team, the values sent after `counts` (of sent_counts) were taken."""
        with self.lock:
            return {k: set(self.teams[k]["sent"][n:]) for k, n in counts.items()}


class Server:
    """One `serve` process on the soak's data directory."""

    def __init__(self, args, data, key, log_path):
        self.args, self.data, self.key, self.log_path = args, data, key, log_path
        self.proc = None
        self.port = None

    def env(self):
        env = {
            "PATH": "/usr/bin:/bin",
            "KESTRAMAR_PUBLIC_URL": PUBLIC_URL,
            "KESTRAMAR_MASTER_KEY": self.key,
            "KESTRAMAR_DATA_DIR": self.data,
            "KESTRAMAR_LISTEN_HTTPS": f"{LOOPBACK}:0",
            "KESTRAMAR_LISTEN_HTTP": "-",
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        return env

    def start(self, limit=60.0):
        logf = open(self.log_path, "ab")
        logf.write(b"--- start\n")
        logf.flush()
        r, w = os.pipe()
        self.proc = subprocess.Popen([self.args.server, "serve"], env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=w, close_fds=True)
        os.close(w)
        found = threading.Event()

        def pump():
            buf = b""
            with os.fdopen(r, "rb", buffering=0) as f:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        return
                    logf.write(chunk)
                    logf.flush()
                    if not found.is_set():
                        buf += chunk
                        i = buf.find(b"msg=listening https=")
                        if i >= 0 and b"\n" in buf[i:]:
                            line = buf[i:].split(b"\n", 1)[0].split(b"https=", 1)[1].split()[0]
                            self.port = int(line.rsplit(b":", 1)[1])
                            found.set()

        threading.Thread(target=pump, daemon=True).start()
        end = time.monotonic() + limit
        while not found.wait(0.05):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise Bad(f"server did not start (exit {self.proc.poll()}); see {self.log_path}")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()


class Client:
    """Keep-alive HTTPS to the server on loopback."""

    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    def __init__(self, port):
        self.port = port
        self.conn = None

    def call(self, method, path, token, body=None, timeout=10.0):
        """(status, decoded JSON or None); raises OSError when the server is gone."""
        if self.conn is None:
            self.conn = http.client.HTTPSConnection(LOOPBACK, self.port, context=self.ctx, timeout=timeout)
        headers = {"Authorization": f"Bearer {token}", "Host": "localhost:8443"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            self.conn.request(method, "/api/v1" + path, body=data, headers=headers)
            resp = self.conn.getresponse()
            raw = resp.read()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            raise OSError(str(e)) from e
        try:
            return resp.status, json.loads(raw) if raw else None
        except ValueError:
            return resp.status, None

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None


def load(port, ledger, rng, stop, errors, counts):
    """One writer thread: creates teams, renames its own, now and then makes a
    token; ends when the server is gone or `stop` is set."""
    c = Client(port)
    mine = []
    try:
        while not stop.is_set():
            token = ledger.pick_token(rng)
            roll = rng.random()
            if roll < 0.02:
                expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
                st, body = c.call("POST", "/org/service-accounts", token,
                                  {"name": f"soak-{rng.getrandbits(40):x}", "orgRole": "admin", "expiresAt": expires})
                if st == 201:
                    ledger.add_token(body["serviceAccount"]["id"], body["token"])
                    counts["tokens"] += 1
                else:
                    counts["refused"] += 1
            elif roll < 0.45 or not mine:
                value = (f"t-{rng.getrandbits(64):016x}", "created")
                st, body = c.call("POST", "/org/teams", token, {"name": value[0], "description": value[1]})
                if st == 201:
                    ledger.add_team(body["id"], value)
                    mine.append(body["id"])
                    counts["creates"] += 1
                else:
                    counts["refused"] += 1
                    if st == 401:
                        errors.append(f"a valid token was refused: 401 on create {body}")
            else:
                team = rng.choice(mine)
                value = (f"u-{rng.getrandbits(64):016x}", f"d{rng.getrandbits(20)}")
                ledger.send_update(team, value)
                st, body = c.call("PUT", f"/org/teams/{team}", token, {"name": value[0], "description": value[1]})
                if st == 200:
                    ledger.ack_update(team, value)
                    counts["updates"] += 1
                else:
                    counts["refused"] += 1
                    if st == 401:
                        errors.append(f"a valid token was refused: 401 on update {body}")
    except OSError:
        pass  # the server was killed
    finally:
        c.close()


def run_load(server, ledger, rng, threads, errors, counts):
    """Starts `threads` writers; returns the function that stops them."""
    stop = threading.Event()
    running = [threading.Thread(target=load, args=(server.port, ledger, random.Random(rng.random()), stop, errors,
                                                   counts)) for _ in range(threads)]
    for t in running:
        t.start()

    def end():
        stop.set()
        for t in running:
            t.join()

    return end


def db_file(data):
    names = [n for n in os.listdir(data) if n.endswith(".db")]
    if len(names) != 1:
        raise Bad(f"expected one database file in {data}, found {names}")
    return os.path.join(data, names[0])


def copy_left(data, dest):
    """Copies the database and its log as a kill left them (not the shared
    index, which a new process rebuilds), so that checking them does not
    change what the next start recovers."""
    os.makedirs(dest, exist_ok=True)
    src = db_file(data)
    out = os.path.join(dest, os.path.basename(src))
    for suffix in ("", "-wal"):
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, out + suffix)
    return out


def check_db(path, ledger_view, what, used=None):
    """Integrity, foreign keys and every acknowledged write, in the copy at
    `path`; and, given the id of a service account whose token was used, that
    its use was recorded."""
    teams, tokens = ledger_view
    con = sqlite3.connect(path)
    try:
        integrity = [r[0] for r in con.execute("PRAGMA integrity_check")]
        if integrity != ["ok"]:
            raise Bad(f"{what}: integrity_check: {integrity[:10]}")
        fk = con.execute("PRAGMA foreign_key_check").fetchall()
        if fk:
            raise Bad(f"{what}: foreign_key_check: {fk[:10]}")
        stored = {r[0]: (r[1], r[2]) for r in con.execute("SELECT id, name, description FROM teams")}
        token_ids = {r[0] for r in con.execute("SELECT id FROM service_accounts")}
        if used is not None:
            last = con.execute("SELECT last_used_at FROM service_accounts WHERE id = ?", (used,)).fetchall()
            if last != [(last[0][0],)] or last[0][0] is None:
                raise Bad(f"{what}: the first use of service account {used}, answered before the copy, is not "
                          f"in it: {last}")
    finally:
        con.close()
    for team_id, (acked, pending) in teams.items():
        got = stored.get(team_id)
        if got is None:
            raise Bad(f"{what}: acknowledged team {team_id} {acked} is missing")
        if got != acked and got not in pending:
            raise Bad(f"{what}: team {team_id} holds {got}, last acknowledged {acked}")
    for token_id, _ in tokens:
        if token_id is not None and token_id not in token_ids:
            raise Bad(f"{what}: acknowledged service account {token_id} is missing")
    return len(teams) + len(tokens)


def seed(args, data, key):
    # With a superadmin, as an instance in use has one: a server then starts
    # without writing anything (no setup token), so that the first commit of
    # each new process is the one its first request makes.
    out = subprocess.run([args.seed, data, key, PUBLIC_URL, "0", "soak-admin", base64.b64encode(os.urandom(18)).decode()],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise Bad(f"seeding failed: {out.stdout}{out.stderr}")
    lines = dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)
    return lines["alpha_token"]


def backup_now(server, work, cycle, ledger, when, used=None):
    """An online copy of the running server; the writes acknowledged before it
    began must all be in it, and it must be whole."""
    before, sent_before = ledger.snapshot_and_sent_counts()
    dest = os.path.join(work, f"backup-{cycle}.db")
    out = subprocess.run([server.args.server, "backup", dest], env=server.env(), capture_output=True, text=True,
                         timeout=120)
    if out.returncode != 0:
        raise Bad(f"cycle {cycle}: backup {when} failed: {out.stdout}{out.stderr}")
    # The copy is the state of one commit while the backup ran: a team may
    # hold any value sent since the writes acknowledged before it began.
    teams, tokens = before
    since = ledger.sent_since(sent_before)
    view = ({k: (acked, pending | since[k]) for k, (acked, pending) in teams.items()}, tokens)
    n = check_db(dest, view, f"cycle {cycle}, backup {when}", used)
    os.remove(dest)
    return n


def clear_dir(path):
    """Removes what `path` holds, keeping the directory (it may be a mount)."""
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.remove(full)


def mount_small(data, mb):
    os.makedirs(data, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mb}m,mode=0700", "tmpfs", data],
                       capture_output=True, text=True)
    return r.returncode == 0, r.stderr.strip()


def fill(data, leave_kib):
    """Fills the filesystem of `data` but `leave_kib`."""
    st = os.statvfs(data)
    free = st.f_bavail * st.f_frsize
    size = max(0, free - leave_kib * 1024)
    with open(os.path.join(data, "filler"), "wb") as f:
        f.write(b"\0" * size)
    return size


def enospc_phase(args, server, ledger, rng, work):
    """Writes on a full filesystem: error answers, reads go on, nothing
    acknowledged lost, an intact database after the kill."""
    data = server.data
    fill(data, 1024)
    server.start()
    c = Client(server.port)
    token = ledger.pick_token(rng)
    failures = acks = 0
    some_team = next(iter(ledger.snapshot()[0]))
    for i in range(3000):
        value = (f"f-{rng.getrandbits(64):016x}", "x" * 900)
        try:
            st, body = c.call("POST", "/org/teams", token, {"name": value[0], "description": value[1]})
        except OSError as e:
            raise Bad(f"full disk: the server went away: {e}")
        if st == 201:
            ledger.add_team(body["id"], value)
            acks += 1
        elif st >= 500:
            failures += 1
            if failures >= 20:
                break
        else:
            raise Bad(f"full disk: create answered {st} {body}")
        if failures:
            st, _ = c.call("GET", f"/org/teams/{some_team}", token)
            if st != 200:
                raise Bad(f"full disk: a read answered {st}")
    c.close()
    if failures == 0:
        raise Bad("full disk: the filesystem never filled up")
    server.kill()
    n = check_db(copy_left(data, os.path.join(work, "check-enospc")), ledger.snapshot(), "full disk")
    os.remove(os.path.join(data, "filler"))
    server.start()
    c = Client(server.port)
    st, _ = c.call("POST", "/org/teams", token, {"name": f"after-{rng.getrandbits(32):x}", "description": ""})
    c.close()
    if st != 201:
        raise Bad(f"full disk: after space came back a create answered {st}")
    server.stop()
    log(f"full disk: {acks} creates acknowledged before it filled, {failures} refused with 5xx, "
        f"reads served throughout, {n} acknowledged writes checked, integrity ok")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("seed")
    p.add_argument("--cycles", type=int, default=30)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--seed", dest="rng_seed", type=int, default=None)
    p.add_argument("--min-ms", type=int, default=300)
    p.add_argument("--max-ms", type=int, default=1500)
    p.add_argument("--quiet-ms", type=int, default=600)
    p.add_argument("--backup-every", type=int, default=5)
    p.add_argument("--fresh-every", type=int, default=25)
    p.add_argument("--work", default=None)
    p.add_argument("--enospc", action="store_true")
    args = p.parse_args()

    rng_seed = args.rng_seed if args.rng_seed is not None else random.randrange(1 << 30)
    rng = random.Random(rng_seed)
    work = args.work or tempfile.mkdtemp(prefix="km-crash-soak-")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "data")
    mounted = False
    if args.enospc:
        if os.geteuid() != 0:
            log("skipped: the full-disk run mounts a tmpfs and needs root")
            return SKIP
        mounted, why = mount_small(data, 48)
        if not mounted:
            log(f"skipped: cannot mount a small tmpfs: {why}")
            return SKIP
    key = base64.b64encode(os.urandom(32)).decode()
    log(f"seed {rng_seed}, work directory {work}")
    server = Server(args, data, key, os.path.join(work, "server.log"))
    ok = False

    def fresh_ledger():
        ledger = Ledger()
        ledger.tokens.append((None, seed(args, data, key)))  # made by the seeder, not through the API
        return ledger

    try:
        ledger = fresh_ledger()
        checked = acked_before = 0
        totals = {"creates": 0, "updates": 0, "tokens": 0, "refused": 0}
        started = time.monotonic()
        for cycle in range(1, args.cycles + 1):
            if args.fresh_every and cycle > 1 and (cycle - 1) % args.fresh_every == 0:
                acked_before += ledger.acked_writes
                clear_dir(data)
                ledger = fresh_ledger()
            server.start()
            c = Client(server.port)
            unused = ledger.take_fresh()
            # The first request after the restart, with a token never used:
            # the server records its first use, in the first commit of a new
            # process on the log the kill left; an online copy right after it
            # reads what that commit left in the file.
            if unused:
                first_id, first = rng.choice(unused)
                st, body = c.call("GET", "/me", first)
                if st != 200:
                    raise Bad(f"cycle {cycle}: after the restart a valid token answered {st} {body}")
                # Time for the checkpointer to copy the log back beside it.
                time.sleep(args.quiet_ms / 1000)
                checked += backup_now(server, work, cycle, ledger, "after the restart", used=first_id)
            # The seeder's token, and a sample of the others: every one is
            # checked in the stored copy after the kill.
            others = ledger.tokens[1:]
            for secret in [ledger.tokens[0][1]] + [t[1] for t in rng.sample(others, min(len(others), 16))]:
                st, body = c.call("GET", "/me", secret)
                if st != 200:
                    raise Bad(f"cycle {cycle}: after the restart a valid token answered {st} {body}")
            c.close()
            errors, counts = [], {"creates": 0, "updates": 0, "tokens": 0, "refused": 0}
            window = rng.uniform(args.min_ms, args.max_ms) / 1000
            # Two bursts with a quiet time between, in which the checkpointer
            # copies the log back and the next write starts it again from its
            # beginning, over frames of the earlier generation.
            stop = run_load(server, ledger, rng, args.threads, errors, counts)
            time.sleep(window / 2)
            stop()
            time.sleep(args.quiet_ms / 1000)
            stop = run_load(server, ledger, rng, args.threads, errors, counts)
            if args.backup_every and cycle % args.backup_every == 0:
                checked += backup_now(server, work, cycle, ledger, "under load")
            time.sleep(window / 2)
            server.kill()
            stop()
            if errors:
                raise Bad(f"cycle {cycle}: {errors[0]}")
            for k in totals:
                totals[k] += counts[k]
            n = check_db(copy_left(data, os.path.join(work, "check")), ledger.snapshot(), f"cycle {cycle}")
            checked += n
            if cycle % 10 == 0 or cycle == args.cycles:
                log(f"cycle {cycle}: {acked_before + ledger.acked_writes} writes acknowledged so far, integrity ok "
                    f"({time.monotonic() - started:.0f} s)")
        log(f"{args.cycles} cycles clean: {totals['creates']} creates, {totals['updates']} updates, "
            f"{totals['tokens']} service accounts acknowledged; {checked} acknowledged records checked in all; "
            f"{totals['refused']} refused; integrity and foreign keys ok after every kill")
        if args.enospc:
            enospc_phase(args, server, ledger, rng, work)
        ok = True
        return 0
    except Bad as e:
        log(f"FAILED: {e}")
        log(f"kept for study: {work} (data/, check/, server.log); seed {rng_seed}")
        return 1
    finally:
        server.kill()
        if mounted:
            subprocess.run(["umount", "-l", data], capture_output=True)
        if ok and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
