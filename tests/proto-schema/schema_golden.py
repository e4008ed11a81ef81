"""Known encodings of tamba.v1 messages, checked against the reference
protobuf runtime built from the same schema: they pin tags, wire types,
signedness and presence of the schema's fields."""

import math
import unittest

import schema_py

tamba = schema_py.load()


def env(stream=0, **member):
    e = tamba.Envelope(stream=stream)
    for name, value in member.items():
        if value is None:
            getattr(e, name).SetInParent()
        else:
            getattr(e, name).CopyFrom(value)
    return e


def action(**member):
    a = tamba.AgentAction()
    for name, value in member.items():
        setattr(a, name, value)
    return a


def edit(**member):
    e = tamba.LaunchCommandEdit()
    for name, value in member.items():
        setattr(e, name, value)
    return e


def feedback(req_id=0):
    f = tamba.FeedbackRequest(req_id=req_id)
    f.mark_read.SetInParent()
    return f


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def limit(value):
    return tamba.AgentUsage.Limit(used_percent=value)


ENCODINGS = [
    ("empty envelope", tamba.Envelope(), ""),
    ("stream 1 with GetStatus", env(1, get_status=None), "08 01 e2 03 00"),
    ("default Hello body", env(hello=None), "12 00"),
    ("Detach body", env(detach=None), "82 02 00"),
    ("AgentAction Interrupt false as body",
     env(agent_action=action(interrupt=False)), "82 07 02 58 00"),
    ("Interrupt true", action(interrupt=True), "58 01"),
    ("Interrupt false", action(interrupt=False), "58 00"),
    ("SetMode empty", action(set_mode=""), "62 00"),
    ("SendQueued true", action(send_queued=True), "a0 01 01"),
    ("Panel ab", action(panel="ab"), "8a 01 02 61 62"),
    ("Text3 empty", edit(text3=""), "1a 00"),
    ("MarkRead", feedback(), "72 00"),
    ("MarkRead after req_id", feedback(5), "08 05 72 00"),
    ("StatusReply power far tag", tamba.StatusReply(power=tamba.Power()),
     "c2 0c 00"),
    ("Error code -1", tamba.Error(code=-1),
     "08 ff ff ff ff ff ff ff ff ff 01"),
    ("SessionRead max_bytes max", tamba.SessionRead(max_bytes=0xFFFFFFFF),
     "38 ff ff ff ff 0f"),
    ("SessionRead after 0", tamba.SessionRead(after=0), "20 00"),
    ("SessionsChanged paused false", tamba.SessionsChanged(paused=False),
     "40 00"),
    ("SessionList paused false", tamba.SessionList(paused=False), ""),
    ("OutputWatch after 0", tamba.OutputWatch(after=0), "10 00"),
    ("SessionInputResult output_at 0",
     tamba.SessionInputResult(output_at=0), "30 00"),
    ("SessionEnded exit -1", tamba.SessionEnded(exit_code=-1),
     "08 ff ff ff ff ff ff ff ff ff 01"),
    ("used_percent 1.0", limit(1.0), "15 00 00 80 3f"),
    ("lineage packed", tamba.HookEvent(lineage=[1, 300]), "2a 03 01 ac 02"),
    ("PairJoin cancel only", tamba.PairJoin(cancel=True), "20 01"),
    ("ControlRequest release", tamba.ControlRequest(), ""),
    ("HandoffCancel defaults", tamba.HandoffCancel(), ""),
    ("WatchSessions mode 0", tamba.WatchSessions(mode=0), ""),
    ("AccountState one default device",
     tamba.AccountState(devices=[tamba.AccountDevice()]), "3a 00"),
    ("AccountLogout body", env(account_logout=None), "f2 07 00"),
    ("AccountRefresh body", env(account_refresh=None), "fa 07 00"),
    ("ProjectUpdate rename to empty",
     tamba.ProjectUpdate(project_id="p", set_name=True), "12 01 70 20 01"),
    ("FsReadRequest whole file a", tamba.FsReadRequest(path="a"), "0a 01 61"),
    ("FsWriteRequest empty", tamba.FsWriteRequest(), ""),
    ("FsWriteRequest size last", tamba.FsWriteRequest(name="n", size=3),
     "0a 01 6e 10 03"),
    ("EmptyRecord", tamba.EmptyRecord(), ""),
    ("UpdateProgress body tag", env(update_progress=tamba.UpdateProgress()),
     "ba 0d 00"),
]


class Encodings(unittest.TestCase):
    def test_encodings(self):
        for name, msg, want in ENCODINGS:
            with self.subTest(name):
                got = msg.SerializeToString(deterministic=True)
                self.assertEqual(got.hex(" "), want)
                back = type(msg).FromString(got)
                self.assertEqual(back, msg)
                self.assertEqual(back.SerializeToString(deterministic=True), got)

    def test_nan_float_is_written(self):
        got = limit(math.nan).SerializeToString()
        self.assertEqual(len(got), 5)
        self.assertEqual(got[0], 0x15)
        self.assertTrue(math.isnan(tamba.AgentUsage.Limit.FromString(got).used_percent))


class Decodings(unittest.TestCase):
    def test_scalar_member_false_is_set(self):
        a = tamba.AgentAction.FromString(bytes.fromhex("5800"))
        self.assertEqual(a.WhichOneof("action"), "interrupt")
        self.assertFalse(a.interrupt)

    def test_bool_member_nonzero_is_true(self):
        a = tamba.AgentAction.FromString(bytes.fromhex("5802"))
        self.assertTrue(a.interrupt)

    def test_empty_member_content_is_skipped(self):
        e = tamba.Envelope.FromString(bytes.fromhex("e203020801"))
        self.assertEqual(e.WhichOneof("body"), "get_status")

    def test_later_member_replaces(self):
        cases = [
            ("Hello then Error", "1200" "1a00", "Envelope", "body", "error"),
            ("SetMode then Interrupt", "620161" "5801", "AgentAction",
             "action", "interrupt"),
            ("Interrupt then SendQueued", "5801" "a00101", "AgentAction",
             "action", "send_queued"),
        ]
        for name, data, msg, oneof, member in cases:
            with self.subTest(name):
                m = getattr(tamba, msg).FromString(bytes.fromhex(data))
                self.assertEqual(m.WhichOneof(oneof), member)

    def test_same_member_merges(self):
        first = env(error=tamba.Error(code=1, message="a")).SerializeToString()
        second = env(error=tamba.Error(reason="r", message="b")).SerializeToString()
        e = tamba.Envelope.FromString(first + second)
        self.assertEqual(e.error, tamba.Error(code=1, message="b", reason="r"))

    def test_lineage_unpacked_reads_as_packed(self):
        unpacked = tamba.HookAsk.FromString(bytes.fromhex("4001" "40ac02"))
        packed = tamba.HookAsk.FromString(bytes.fromhex("4203" "01ac02"))
        self.assertEqual(list(unpacked.lineage), [1, 300])
        self.assertEqual(unpacked, packed)

    def test_unknown_tags_skipped(self):
        for tag in (6, 17, 99, 221):
            with self.subTest(tag=tag):
                e = tamba.Envelope.FromString(
                    bytes.fromhex("1200") + varint(tag << 3) + b"\x01")
                self.assertEqual(e.WhichOneof("body"), "hello")

    def test_absent_and_empty_message_fields_differ(self):
        cases = [
            (tamba.RegisterHost, "session", "", False),
            (tamba.PeerList, "this_computer", "", False),
            (tamba.AgentEvents, "status", "1a00", True),
            (tamba.AgentActionResult, "panel", "2200", True),
            (tamba.SessionsChanged, "interrupted", "3200", True),
        ]
        for msg, field, data, present in cases:
            with self.subTest(f"{msg.__name__}.{field}"):
                m = msg.FromString(bytes.fromhex(data))
                self.assertEqual(m.HasField(field), present)


if __name__ == "__main__":
    unittest.main()
