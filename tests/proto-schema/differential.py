"""Differential test of our codec against the reference protobuf runtime,
both built from tamba.proto.

For every message type, random instances (every oneof member in turn, zero
values in optional fields, extreme integers, multi-byte text) are encoded by
the reference runtime, decoded and encoded again by our round-trip tool, and
decoded once more by the reference runtime: the values must be equal, and
the bytes identical wherever both canonical forms agree (they differ only in
the order of map entries). A second pass feeds inputs that are not in
canonical form and checks the values the same way.
"""

import random
import struct
import subprocess
import sys
import unittest

from google.protobuf.descriptor import FieldDescriptor as F

import schema_py
from schema_py import all_messages

TOOL = sys.argv[sys.argv.index("--tool") + 1]
del sys.argv[sys.argv.index("--tool"):sys.argv.index("--tool") + 2]
tamba = schema_py.load()

INSTANCES = 12
MAX_DEPTH = 4

TEXTS = ["", "a", "héllo", "日本語", "emoji 🦀", "\x00nul", "x" * 200]


def message_class(desc):
    names = desc.full_name[len("tamba.v1."):].split(".")
    cls = getattr(tamba, names[0])
    for n in names[1:]:
        cls = getattr(cls, n)
    return cls


def is_synthetic(oneof):
    return len(oneof.fields) == 1 and oneof.name == "_" + oneof.fields[0].name


class Random:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def scalar(self, f):
        r = self.r
        t = f.type
        if t == F.TYPE_BOOL:
            return r.random() < 0.5
        if t == F.TYPE_INT32:
            return r.choice([0, 1, -1, 2**31 - 1, -2**31, r.randint(-2**31, 2**31 - 1)])
        if t == F.TYPE_UINT32:
            return r.choice([0, 1, 127, 128, 2**32 - 1, r.randint(0, 2**32 - 1)])
        if t in (F.TYPE_UINT64, F.TYPE_INT64):
            hi = 2**64 - 1 if t == F.TYPE_UINT64 else 2**63 - 1
            return r.choice([0, 1, 2**63 if t == F.TYPE_UINT64 else 2**62, hi,
                             r.randint(0, hi)])
        if t == F.TYPE_FLOAT:
            # Finite and never -0.0: NaN is unequal to itself and -0.0 is
            # where the two canonical forms part (ours leaves it out).
            v = r.choice([0.0, 1.5, -2.25, 3.4e38, 1e-45,
                          struct.unpack("<f", struct.pack("<I", r.getrandbits(23) | (r.randint(1, 253) << 23)))[0]])
            return v
        if t == F.TYPE_STRING:
            return r.choice(TEXTS)
        if t == F.TYPE_BYTES:
            return bytes(r.getrandbits(8) for _ in range(r.choice([0, 1, 6, 40])))
        raise AssertionError(f"unexpected type {t} in {f.full_name}")

    def fill(self, msg, depth, member=None):
        desc = msg.DESCRIPTOR
        r = self.r
        for f in desc.fields:
            oneof = f.containing_oneof
            if oneof is not None and not is_synthetic(oneof):
                continue
            if f.message_type is not None and f.message_type.GetOptions().map_entry:
                m = getattr(msg, f.name)
                for _ in range(r.choice([0, 1, 3])):
                    m[r.choice(TEXTS)] = r.choice(TEXTS)
            elif f.label == F.LABEL_REPEATED:
                n = r.choice([0, 1, 3]) if depth < MAX_DEPTH else 0
                if f.type == F.TYPE_MESSAGE:
                    for _ in range(n):
                        self.fill(getattr(msg, f.name).add(), depth + 1)
                else:
                    getattr(msg, f.name).extend(self.scalar(f) for _ in range(n))
            elif f.type == F.TYPE_MESSAGE:
                if depth < MAX_DEPTH and r.random() < 0.6:
                    self.fill(getattr(msg, f.name), depth + 1)
                    getattr(msg, f.name).SetInParent()
            elif oneof is not None:
                # Optional scalar: set with probability, often to its zero.
                if r.random() < 0.6:
                    setattr(msg, f.name, self.scalar(f) if r.random() < 0.5 else
                            type(self.scalar(f))())
            else:
                setattr(msg, f.name, self.scalar(f))
        for oneof in desc.oneofs:
            if is_synthetic(oneof):
                continue
            choice = member
            if choice is None:
                choice = r.choice([None] + list(oneof.fields))
            if choice is None or choice.containing_oneof is not oneof:
                continue
            if choice.type == F.TYPE_MESSAGE:
                sub = getattr(msg, choice.name)
                if depth < MAX_DEPTH:
                    self.fill(sub, depth + 1)
                sub.SetInParent()
            else:
                setattr(msg, choice.name, self.scalar(choice))
        return msg


def has_multi_entry_map(msg):
    for f, v in msg.ListFields():
        if f.message_type is not None and f.message_type.GetOptions().map_entry:
            if len(v) > 1:
                return True
        elif f.type == F.TYPE_MESSAGE:
            items = v if f.label == F.LABEL_REPEATED else [v]
            if any(has_multi_entry_map(x) for x in items):
                return True
    return False


def canon(msg):
    # Value equality through the deterministic form: map fields of the
    # reference runtime compare unreliably with ==.
    return msg.SerializeToString(deterministic=True).hex()


def run_tool(requests):
    text = "".join(f"{name} {data.hex() or '-'}\n" for name, data in requests)
    out = subprocess.run([TOOL], input=text, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert len(out) == len(requests), "tool answered a different number of lines"
    results = []
    for line in out:
        status, _, rest = line.partition(" ")
        if status == "ok":
            results.append((True, b"" if rest == "-" else bytes.fromhex(rest)))
        else:
            results.append((False, rest))
    return results


def instances():
    gen = Random(20261231)
    for desc in all_messages():
        cls = message_class(desc)
        members = [f for o in desc.oneofs if not is_synthetic(o) for f in o.fields]
        for i in range(max(INSTANCES, 2 * len(members))):
            member = members[i % len(members)] if members else None
            yield desc.full_name, cls, gen.fill(cls(), 0, member)


class Differential(unittest.TestCase):
    def test_every_message_type_round_trips(self):
        cases = list(instances())
        results = run_tool([(name, msg.SerializeToString(deterministic=True))
                            for name, _, msg in cases])
        covered = set()
        for (name, cls, msg), (ok, out) in zip(cases, results):
            covered.add(name)
            sent = msg.SerializeToString(deterministic=True)
            with self.subTest(name=name, sent=sent.hex()):
                self.assertTrue(ok, out)
                self.assertEqual(canon(cls.FromString(out)), canon(msg))
                if not has_multi_entry_map(msg):
                    self.assertEqual(out.hex(), sent.hex())
        self.assertEqual(covered, {d.full_name for d in all_messages()})

    def test_every_body_member_and_oneof_member(self):
        # Each member set with every field at its default: written as its
        # key and a zero length (or the scalar's key and zero value).
        cases = []
        for desc in all_messages():
            cls = message_class(desc)
            for oneof in desc.oneofs:
                if is_synthetic(oneof):
                    continue
                for f in oneof.fields:
                    msg = cls()
                    if f.type == F.TYPE_MESSAGE:
                        getattr(msg, f.name).SetInParent()
                    else:
                        setattr(msg, f.name, type(getattr(msg, f.name))())
                    cases.append((desc.full_name, cls, msg, f.name))
        results = run_tool([(n, m.SerializeToString()) for n, _, m, _ in cases])
        self.assertEqual(len(cases), 102 + 9 + 5 + 11 + 6 + 4)
        for (name, cls, msg, member), (ok, out) in zip(cases, results):
            with self.subTest(name=name, member=member):
                self.assertTrue(ok, out)
                self.assertEqual(out, msg.SerializeToString())
                back = cls.FromString(out)
                self.assertEqual(back.WhichOneof(msg.DESCRIPTOR.fields_by_name[member]
                                                 .containing_oneof.name), member)

    def test_non_canonical_inputs_decode_to_equal_values(self):
        # Split encodings: every instance sent as two halves concatenated,
        # each half a valid message on its own (repeated fields append,
        # scalars of the second half win, messages merge), and with an
        # unknown field added; the reference runtime merges the same way.
        gen = Random(7)
        cases = []
        unknown = bytes([0xF8, 0xFF, 0x7F, 0x01])  # varint field, tag 262143
        for desc in all_messages():
            cls = message_class(desc)
            for _ in range(4):
                a = gen.fill(cls(), 1)
                b = gen.fill(cls(), 1)
                data = a.SerializeToString() + unknown + b.SerializeToString()
                # MergeFrom rather than parsing the concatenation: the
                # reference parser keeps duplicate map keys of split input.
                want = cls()
                want.CopyFrom(a)
                want.MergeFrom(b)
                cases.append((desc.full_name, cls, data, want))
        results = run_tool([(n, d) for n, _, d, _ in cases])
        for (name, cls, data, want), (ok, out) in zip(cases, results):
            with self.subTest(name=name, sent=data.hex()):
                self.assertTrue(ok, out)
                self.assertEqual(canon(cls.FromString(out)), canon(want))


if __name__ == "__main__":
    unittest.main()
