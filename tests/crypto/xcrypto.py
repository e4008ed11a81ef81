"""Independent implementations of the sealed box, the unpair proof check and
the SPAKE2 blinding elements, over python3-cryptography.

Usage:
  xcrypto.py seal RECIPIENT_PUB_HEX AD_HEX PLAINTEXT_HEX   -> box hex
  xcrypto.py open SECRET_HEX AD_HEX BOX_HEX                -> plaintext hex | error
  xcrypto.py unpair ED25519_PUB_HEX PEER_TEXT NUMBER SIG   -> ok | bad
  xcrypto.py elements                                      -> M hex, N hex
"""
import base64
import hashlib
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def hkdf(salt, ikm, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def box_key(shared, eph_pub, recipient_pub):
    return hkdf(eph_pub + recipient_pub, shared, b"quorlet/seal/v1", 32)


def seal(recipient_pub, ad, plaintext):
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(*RAW)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient_pub))
    key = box_key(shared, eph_pub, recipient_pub)
    return b"\x01" + eph_pub + ChaCha20Poly1305(key).encrypt(b"\0" * 12, plaintext, ad)


def open_box(secret, ad, box):
    if len(box) < 49 or box[0] != 1:
        return None
    own = X25519PrivateKey.from_private_bytes(secret)
    eph_pub = box[1:33]
    shared = own.exchange(X25519PublicKey.from_public_bytes(eph_pub))
    key = box_key(shared, eph_pub, own.public_key().public_bytes(*RAW))
    try:
        return ChaCha20Poly1305(key).decrypt(b"\0" * 12, box[33:], ad)
    except InvalidTag:
        return None


def unpair_valid(ed_pub, peer_text, number, sig_text):
    device_id = base64.b32encode(hashlib.sha256(ed_pub).digest()[:10]).decode()
    message = "quorlet/unpair/v1|%s|%s|%d" % (device_id, peer_text, number)
    try:
        Ed25519PublicKey.from_public_bytes(ed_pub).verify(base64.b64decode(sig_text, validate=True),
                                                          message.encode())
        return True
    except (InvalidSignature, ValueError):
        return False


# The SPAKE2 "arbitrary element" for a seed: HKDF expansion to 48 bytes read
# big-endian mod p as y, the first y, y+1, ... on the curve (even x), times 8.
P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P


def recover_x(y):
    xx = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    x = pow(xx, (P + 3) // 8, P)
    if (x * x - xx) % P:
        x = x * pow(2, (P - 1) // 4, P) % P
    if x % 2:
        x = P - x
    return x if (x * x - xx) % P == 0 else None


def point_add(a, b):
    (x1, y1), (x2, y2) = a, b
    t = D * x1 * x2 * y1 * y2 % P
    return ((x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P, (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P)


def arbitrary_element(seed):
    y = int.from_bytes(hkdf(b"", seed, b"SPAKE2 arbitrary element", 48), "big") % P
    while True:
        x = recover_x(y)
        if x is not None:
            pt = (x, y)
            for _ in range(3):
                pt = point_add(pt, pt)
            if pt != (0, 1):
                return (pt[1] | ((pt[0] & 1) << 255)).to_bytes(32, "little")
        y = (y + 1) % P


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "seal":
        print(seal(*(bytes.fromhex(a) for a in args)).hex())
    elif cmd == "open":
        plain = open_box(*(bytes.fromhex(a) for a in args))
        print("error" if plain is None else "plain " + plain.hex())
    elif cmd == "unpair":
        print("ok" if unpair_valid(bytes.fromhex(args[0]), args[1], int(args[2]), args[3]) else "bad")
    elif cmd == "elements":
        print(arbitrary_element(b"M").hex(), arbitrary_element(b"N").hex())
    sys.stdout.flush()


main()
