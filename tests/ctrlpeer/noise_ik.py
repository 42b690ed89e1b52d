"""Noise_IK_25519_ChaChaPoly_BLAKE2s, written independently of the server's
C++ code from the published Noise protocol framework (revision 34), for checking it."""
import hashlib
import hmac

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

NAME = b"Noise_IK_25519_ChaChaPoly_BLAKE2s"
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(**RAW)


def dh(priv, pubkey):
    out = X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pubkey))
    if out == bytes(32):
        raise ValueError("all-zero shared secret")
    return out


def hmac_b2s(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def hkdf2(ck, ikm):
    t = hmac_b2s(ck, ikm)
    o1 = hmac_b2s(t, b"\x01")
    return o1, hmac_b2s(t, o1 + b"\x02")


class Cipher:
    def __init__(self, k=None):
        self.k, self.n = k, 0

    def _nonce(self):
        return b"\x00" * 4 + self.n.to_bytes(8, "little")

    def encrypt(self, ad, pt):
        if self.k is None:
            return pt
        ct = ChaCha20Poly1305(self.k).encrypt(self._nonce(), pt, ad)
        self.n += 1
        return ct

    def decrypt(self, ad, ct):
        if self.k is None:
            return ct
        pt = ChaCha20Poly1305(self.k).decrypt(self._nonce(), ct, ad)
        self.n += 1
        return pt


class Handshake:
    """IK, either side; `e` fixes the ephemeral private key."""

    def __init__(self, initiator, s, rs=None, prologue=b"", e=None):
        self.initiator, self.s, self.rs, self.e = initiator, s, rs, e
        self.h = NAME.ljust(32, b"\x00") if len(NAME) <= 32 else hashlib.blake2s(NAME).digest()
        self.ck, self.c = self.h, Cipher()
        self.mix_hash(prologue)
        self.mix_hash(rs if initiator else pub(s))

    def mix_hash(self, d):
        self.h = hashlib.blake2s(self.h + d).digest()

    def mix_key(self, ikm):
        self.ck, k = hkdf2(self.ck, ikm)
        self.c = Cipher(k)

    def enc(self, pt):
        ct = self.c.encrypt(self.h, pt)
        self.mix_hash(ct)
        return ct

    def dec(self, ct):
        pt = self.c.decrypt(self.h, ct)
        self.mix_hash(ct)
        return pt

    def _e(self):
        if self.e is None:
            self.e = X25519PrivateKey.generate().private_bytes(
                serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        ep = pub(self.e)
        self.mix_hash(ep)
        return ep

    def write1(self, payload):  # -> e, es, s, ss
        out = self._e()
        self.mix_key(dh(self.e, self.rs))
        out += self.enc(pub(self.s))
        self.mix_key(dh(self.s, self.rs))
        return out + self.enc(payload)

    def read1(self, m):
        self.re = m[:32]
        self.mix_hash(self.re)
        self.mix_key(dh(self.s, self.re))
        self.rs = self.dec(m[32:80])
        self.mix_key(dh(self.s, self.rs))
        return self.dec(m[80:])

    def write2(self, payload):  # <- e, ee, se
        out = self._e()
        self.mix_key(dh(self.e, self.re))
        self.mix_key(dh(self.e, self.rs))
        return out + self.enc(payload)

    def read2(self, m):
        re = m[:32]
        self.mix_hash(re)
        self.mix_key(dh(self.e, re))
        self.mix_key(dh(self.s, re))
        return self.dec(m[32:])

    def split(self):
        """(initiator to responder, responder to initiator)"""
        k1, k2 = hkdf2(self.ck, b"")
        return Cipher(k1), Cipher(k2)
