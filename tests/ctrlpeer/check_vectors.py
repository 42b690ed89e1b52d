"""Checks noise_ik.py against the published vector files, both sides, and
prints nothing but failures. Run with /usr/bin/python3."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import noise_ik  # noqa: E402

H = bytes.fromhex


def check(v):
    i = noise_ik.Handshake(True, H(v["init_static"]), H(v["init_remote_static"]), H(v["init_prologue"]),
                           H(v["init_ephemeral"]))
    r = noise_ik.Handshake(False, H(v["resp_static"]), None, H(v["resp_prologue"]), H(v["resp_ephemeral"]))
    m = v["messages"]
    c1 = i.write1(H(m[0]["payload"]))
    assert c1 == H(m[0]["ciphertext"]), "message 1"
    assert r.read1(c1) == H(m[0]["payload"])
    c2 = r.write2(H(m[1]["payload"]))
    assert c2 == H(m[1]["ciphertext"]), "message 2"
    assert i.read2(c2) == H(m[1]["payload"])
    assert i.h == r.h
    if "handshake_hash" in v:
        assert i.h == H(v["handshake_hash"]), "handshake hash"
    isend, irecv = i.split()
    rrecv, rsend = r.split()
    for n, msg in enumerate(m[2:], 2):
        w, rd = (isend, rrecv) if n % 2 == 0 else (rsend, irecv)
        ct = w.encrypt(b"", H(msg["payload"]))
        assert ct == H(msg["ciphertext"]), "message %d" % (n + 1)
        assert rd.decrypt(b"", ct) == H(msg["payload"])


def main(folder):
    count = 0
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            for v in json.load(open(os.path.join(folder, name)))["vectors"]:
                check(v)
                count += 1
    if count == 0:
        sys.exit("no vectors found in " + folder)


if __name__ == "__main__":
    main(sys.argv[1])
