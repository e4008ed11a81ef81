#!/usr/bin/python3
"""python3-protobuf as an independent oracle for the wire engine.

Records files hold messages back to back, each as a 4-byte little-endian
length and the encoded Envelope.

  oracle.py roundtrip IN OUT     parse each record of IN, write it back to OUT
  oracle.py generate SEED N OUT  write N random Envelopes to OUT
  oracle.py check ORIG OURS      each record of OURS must parse to the message
                                 of ORIG, byte for byte where order is defined
"""

import random
import struct
import sys

import test_pb2


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    out, i = [], 0
    while i < len(data):
        (n,) = struct.unpack_from("<I", data, i)
        out.append(data[i + 4:i + 4 + n])
        i += 4 + n
    return out


def write_records(path, records):
    with open(path, "wb") as f:
        for r in records:
            f.write(struct.pack("<I", len(r)))
            f.write(r)


def serialize(m):
    return m.SerializeToString(deterministic=True)


def parse(data):
    m = test_pb2.Envelope()
    m.ParseFromString(data)
    return m


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def chance(self, n):
        return self.r.randrange(n) == 0

    def u(self, bits):
        return self.r.getrandbits(self.r.randrange(bits + 1))

    def i32(self):
        v = self.u(32)
        return v - (1 << 32) if v >= 1 << 31 else v

    def i64(self):
        v = self.u(64)
        return v - (1 << 64) if v >= 1 << 63 else v

    def text(self, most=12):
        pieces = ["a", "Z", "0", " ", "\u00e9", "\u20ac", "\U0001F600"]
        return "".join(self.r.choice(pieces) for _ in range(self.r.randrange(most + 1)))

    def real(self):
        # Values exact in single precision; never -0.0 or NaN (not equal to
        # themselves in a comparison of messages).
        return self.r.choice([0.0, 0.5, -1.5, 1024.25, 0.125])

    def hello(self, h):
        if self.chance(2): h.device_name = self.text()
        if self.chance(2): h.role = self.i32()
        if self.chance(2): h.version = self.u(32)
        h.headless = self.chance(2)
        if self.chance(3): h.kind = self.i32()
        if self.chance(2): h.clock_ms = self.i64()

    def info(self, s):
        if self.chance(2): s.id = self.u(32)
        if self.chance(2): s.title = self.text()
        for _ in range(self.r.randrange(3)): s.argv.append(self.text())
        if self.chance(3):
            s.controller.kind = self.i32()
            s.controller.name = self.text()
        if self.chance(3): s.paused = self.chance(2)
        if self.chance(3): s.after = self.u(64)
        if self.chance(3):
            s.usage.SetInParent()
            if self.chance(2): s.usage.model = self.text()
            if self.chance(2): s.usage.context_tokens = self.u(64)
            for _ in range(self.r.randrange(3)):
                lim = s.usage.limits.add()
                lim.name = self.text()
                lim.used_percent = self.real()
        if self.chance(3): s.preview = self.text().encode()
        for _ in range(self.r.randrange(3)): s.chunks.append(self.text().encode())
        if self.chance(2): s.started_ms = self.i64()
        if self.chance(2): s.progress = self.real()
        if self.chance(2): s.cwd = self.text()
        s.outdated = self.chance(2)

    def envelope(self):
        e = test_pb2.Envelope()
        if self.chance(2): e.stream = self.u(32)
        k = self.r.randrange(10)
        if k == 1: self.hello(e.hello)
        elif k == 2:
            e.error.SetInParent()
            e.error.code = self.i32()
            e.error.message = self.text()
        elif k == 3:
            e.session_list.SetInParent()
            for _ in range(self.r.randrange(4)): self.info(e.session_list.sessions.add())
            e.session_list.paused = self.chance(2)
        elif k == 4: e.detach.SetInParent()
        elif k == 5:
            e.output.SetInParent()
            e.output.seq = self.u(32)
            e.output.data = bytes(self.r.getrandbits(8) for _ in range(self.r.randrange(300)))
            e.output.at_ms = self.u(64)
        elif k == 6: e.get_status.SetInParent()
        elif k == 7:
            e.settings.SetInParent()
            for _ in range(self.r.randrange(4)):
                e.settings.values[self.text(3)] = self.text()
        elif k == 8:
            a = e.agent_action
            a.SetInParent()
            a.id = self.u(32)
            c = self.r.randrange(6)
            if c == 1: a.answer.text = self.text()
            elif c == 2: a.interrupt = self.chance(2)
            elif c == 3: a.set_mode = self.text()
            elif c == 4: a.send_keys = self.text()
            elif c == 5: a.close = self.chance(2)
        elif k == 9:
            e.hook_event.SetInParent()
            e.hook_event.name = self.text()
            for _ in range(self.r.randrange(5)): e.hook_event.lineage.append(self.u(32))
        return e


def same_form(m):
    """Map pairs come in no defined order, and we leave out a pair's empty
    key or value where python3-protobuf writes it."""
    if m.WhichOneof("body") != "settings":
        return True
    v = m.settings.values
    return len(v) == 0 or (len(v) == 1 and all(k and x for k, x in v.items()))


def main(argv):
    if argv[1] == "roundtrip":
        write_records(argv[3], [serialize(parse(r)) for r in read_records(argv[2])])
    elif argv[1] == "generate":
        g = Gen(int(argv[2]))
        write_records(argv[4], [serialize(g.envelope()) for _ in range(int(argv[3]))])
    elif argv[1] == "check":
        orig, ours = read_records(argv[2]), read_records(argv[3])
        if len(orig) != len(ours):
            print(f"{len(ours)} records back for {len(orig)}")
            return 1
        for i, (a, b) in enumerate(zip(orig, ours)):
            ma, mb = parse(a), parse(b)
            if ma != mb:
                print(f"record {i}: values differ\n{ma}\n---\n{mb}")
                return 1
            if same_form(ma) and a != b:
                print(f"record {i}: bytes differ\n{a.hex()}\n{b.hex()}")
                return 1
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
