#!/usr/bin/python3
"""Push payloads as a computer makes them, written apart from the library.

Prints one case per line, fields separated by single spaces and every field
in hexadecimal: name, receiving identity (64 bytes), computer key, claimed
computer id, payload text, expected opener error text (empty for success),
expected JSON text of the C export (empty for null).
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, PrivateFormat, NoEncryption

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "tamba-proto", "schema", "tamba.proto")


def load_schema():
    folder = tempfile.mkdtemp(prefix="push-pb-")
    subprocess.run(["protoc", "--python_out=" + folder, "-I", os.path.dirname(SCHEMA),
                    os.path.basename(SCHEMA)], check=True)
    sys.path.insert(0, folder)
    import tamba_pb2  # noqa: E402
    sys.path.remove(folder)
    shutil.rmtree(folder, True)
    return tamba_pb2


def raw_pub(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def raw_priv(key):
    return key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())


def device_id(ed_pub):
    return base64.b32encode(hashlib.sha256(ed_pub).digest()[:10]).decode()


def seal(recipient_pub, plain, aad):
    eph = X25519PrivateKey.generate()
    eph_pub = raw_pub(eph)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient_pub))
    key = HKDF(hashes.SHA256(), 32, eph_pub + recipient_pub, b"quorlet/seal/v1").derive(shared)
    return b"\x01" + eph_pub + ChaCha20Poly1305(key).encrypt(b"\x00" * 12, plain, aad)


def expected_json(c):
    kinds = {1: "approval", 2: "done", 3: "bell", 4: "done"}
    at = c.at_ms - (1 << 64) if c.at_ms >= (1 << 63) else c.at_ms
    obj = [("kind", kinds.get(c.kind, "")), ("computer_id", c.computer_id),
           ("computer_name", c.computer_name), ("session_id", c.session_id), ("title", c.title),
           ("body", c.body), ("prompt_id", c.prompt_id), ("options", list(c.options)),
           ("at_ms", at), ("quiet", c.kind == 4)]
    return "{" + ",".join(json.dumps(k) + ":" + json.dumps(v, ensure_ascii=False, separators=(",", ":"))
                          for k, v in obj) + "}"


def main():
    pb = load_schema()
    phone_ed = Ed25519PrivateKey.generate()
    phone_x = X25519PrivateKey.generate()
    identity = raw_priv(phone_ed) + raw_priv(phone_x)
    phone_x_pub = raw_pub(phone_x)
    computer = Ed25519PrivateKey.generate()
    other = Ed25519PrivateKey.generate()
    cid = device_id(raw_pub(computer))

    def content(**fields):
        c = pb.PushContent(v=1, kind=1, computer_id=cid, computer_name="studio", session_id="s1",
                           title='say "hi"\n', body="x\x01é\x7f", prompt_id="p9", options=["yes", "no"],
                           at_ms=1767225600000)
        for k, v in fields.items():
            if k == "options":
                del c.options[:]
                c.options.extend(v)
            else:
                setattr(c, k, v)
        return c

    def signed(c, signer=computer):
        c.sig = signer.sign(c.SerializeToString())
        return c

    def payload(plain, label_id=cid, to=phone_x_pub):
        return base64.b64encode(seal(to, plain, b"quorlet/push/v1|" + label_id.encode())).decode()

    cases = []

    def add(name, key, claimed, text, error, json_text):
        cases.append((name, identity, key, claimed.encode(), text.encode(), error.encode(),
                      json_text.encode()))

    key = raw_pub(computer)
    for name, c in [("approval", content()), ("quiet", content(kind=4, options=[])),
                    ("done", content(kind=2)), ("unknown_kind", content(kind=7)),
                    ("negative_time", content(at_ms=(1 << 64) - 5))]:
        c = signed(c)
        add(name, key, cid, payload(c.SerializeToString()), "", expected_json(c))

    # The sender wrote the fields in another order and added one the schema
    # does not know: neither is part of the checked bytes.
    c = signed(content())
    parts = []
    for field, value in reversed(c.ListFields()):
        one = pb.PushContent()
        if field.label == field.LABEL_REPEATED:
            getattr(one, field.name).extend(value)
        else:
            setattr(one, field.name, value)
        parts.append(one.SerializeToString())
    unknown = bytes([0xA2, 0x06, 0x02]) + b"zz"  # field 100, length-delimited
    add("reordered", key, cid, payload(b"".join(parts) + unknown), "", expected_json(c))

    good = payload(signed(content()).SerializeToString())
    add("empty_key", b"", cid, good, "unknown sender", "")
    add("short_key", key[:31], cid, good, "unknown sender", "")
    add("key_of_other", raw_pub(other), cid, good, "sender mismatch", "")
    add("not_base64", key, cid, "***", "not base64", "")
    add("other_label", key, cid, payload(signed(content()).SerializeToString(), label_id="X" * 16),
        "cannot decrypt", "")
    tampered = bytearray(base64.b64decode(good))
    tampered[-1] ^= 1
    add("tampered", key, cid, base64.b64encode(bytes(tampered)).decode(), "cannot decrypt", "")
    add("names_other", key, cid,
        payload(signed(content(computer_id=device_id(raw_pub(other)))).SerializeToString()),
        "sender mismatch", "")
    add("unsigned", key, cid, payload(content().SerializeToString()), "not signed by that computer", "")
    add("signed_by_other", key, cid, payload(signed(content(), other).SerializeToString()),
        "not signed by that computer", "")
    add("not_content", key, cid, payload(b"\x0a\x05ab"), "*", "")

    for case in cases:
        print(" ".join(f.hex() if isinstance(f, bytes) else f.encode().hex() for f in case), flush=True)


if __name__ == "__main__":
    main()
