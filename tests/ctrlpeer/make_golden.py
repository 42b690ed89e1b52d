"""Writes the golden transcript of the control channel's handshake: fixed
static and ephemeral keys, the prologue "kestramar-ctrl-v1", payload [1],
both frames, the handshake hash and one transport frame from the node."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import noise_ik  # noqa: E402

PROLOGUE = b"kestramar-ctrl-v1"


def frame(b):
    return len(b).to_bytes(2, "big") + b


def key(seed):
    k = bytearray((seed + i) & 0xFF for i in range(32))
    k[0] &= 248
    k[31] = (k[31] & 127) | 64
    return bytes(k)


def main(out):
    i_s, i_e, r_s, r_e = key(0x10), key(0x30), key(0x50), key(0x70)
    i = noise_ik.Handshake(True, i_s, noise_ik.pub(r_s), PROLOGUE, i_e)
    r = noise_ik.Handshake(False, r_s, None, PROLOGUE, r_e)
    m1 = i.write1(b"\x01")
    assert r.read1(m1) == b"\x01"
    m2 = r.write2(b"")
    assert i.read2(m2) == b""
    isend, _ = i.split()
    payload = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    doc = {
        "prologue": PROLOGUE.hex(),
        "init_static": i_s.hex(), "init_ephemeral": i_e.hex(),
        "resp_static": r_s.hex(), "resp_ephemeral": r_e.hex(),
        "frame1": frame(m1).hex(), "frame2": frame(m2).hex(),
        "handshake_hash": i.h.hex(),
        "transport_payload": payload.hex(), "transport_frame": frame(isend.encrypt(b"", payload)).hex(),
    }
    assert len(m1) == 97 and len(m2) == 48
    with open(out, "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
