"""Audit of the tamba.v1 schema's shape: field kinds, the Envelope body, the
oneofs and the presence rules that the codec relies on."""

import collections
import re
import unittest

from google.protobuf.descriptor import FieldDescriptor as F

import schema_py
from schema_py import all_messages

tamba = schema_py.load()

# Messages that only travel on their own (inside Reply payloads, handshakes,
# sealed records and stream payloads); the kind counts cover the rest.
STANDALONE = {
    "FsTreeListing", "HandshakePayload", "Voucher", "SyncGrant", "PushContent",
    "FsEntry", "VoiceEvent", "FsReadRequest", "FsWriteRequest", "EmptyRecord",
    # Requests and replies of the remote calls.
    "GitStatus", "GitBranches", "GitCommitFiles", "GitLog", "GitDiff", "GitChange",
    "GitWorktreeInfo", "GitStatusResult", "GitDiffResult", "GitRef", "GitCommit",
    "GitLogResult", "GitBranch", "GitBranchesResult", "GitCommitFilesResult",
    "TokenUsageQuery", "DailyHarnessTokens", "TokenUsageResult", "SessionViewed",
    "SessionViewedResult", "FsList", "FsListing", "FsStat", "FsTree", "FsTrash",
    "FsMakeDir", "FsMove", "FsCopy", "ListConversations", "RecentConversations",
    "SearchConversations", "PastConversation", "ConversationList", "SearchHit",
    "SearchResults", "ListPorts", "ListeningPort", "PortList", "UpdateApp",
    "UpdateStarted", "VoiceStatusQuery", "VoiceModelOp", "VoiceDownload", "VoiceModel",
    "VoiceStatus",
}

BODY_TAG_RANGES = [(2, 5), (10, 16), (20, 23), (30, 41), (60, 62), (70, 73),
                   (80, 90), (100, 103), (110, 115), (120, 133), (143, 154),
                   (200, 220)]

# Every body member, (tag, message type), in declaration order.
BODY_MEMBERS = [
    (2, "Hello"), (3, "Error"), (4, "Ping"), (5, "Pong"), (10, "RegisterHost"),
    (11, "SessionUpdate"), (12, "XxAvailable"), (13, "HandoffBegin"),
    (14, "HandoffReady"), (15, "HandoffCancel"), (16, "HandoffResumed"),
    (20, "ListSessions"), (21, "SessionList"), (22, "WatchSessions"),
    (23, "SessionsChanged"), (30, "Attach"), (31, "Attached"), (32, "Detach"),
    (33, "Snapshot"), (34, "Output"), (35, "OutputAck"), (36, "Input"),
    (37, "InputAck"), (38, "Resize"), (39, "ControlRequest"),
    (40, "ControlState"), (41, "SessionEnded"), (60, "GetStatus"),
    (61, "StatusReply"), (62, "SetPaused"), (70, "Spawn"), (71, "SpawnResult"),
    (72, "RestoreSessions"), (73, "RestoreResult"), (80, "PairBegin"),
    (81, "PairInfo"), (82, "PairEnd"), (83, "PairRequest"),
    (84, "PairDecision"), (85, "PairJoin"), (86, "PairProgress"),
    (87, "ListPeers"), (88, "PeerList"), (89, "Unpair"),
    (90, "HandshakeResult"), (100, "GetSettings"), (101, "Settings"),
    (102, "SetSetting"), (103, "Activity"), (110, "AgentSubscribe"),
    (111, "AgentEvents"), (112, "AgentAction"), (113, "AgentActionResult"),
    (114, "HookEvent"), (115, "AgentOlder"), (120, "GetSpawnOptions"),
    (121, "SpawnOptions"), (203, "LaunchCommandEdit"), (122, "Notify"),
    (123, "EndSession"), (124, "AccountLoginStart"),
    (125, "AccountLoginVerify"), (126, "AccountLogout"),
    (127, "AccountRefresh"), (128, "AccountState"), (129, "AccountCheck"),
    (130, "AccountLoginPassword"), (131, "AccountChangePassword"),
    (200, "WakeInfo"), (201, "WakeRequest"), (202, "WakeResult"),
    (216, "Call"), (217, "Reply"), (218, "Open"), (219, "LinkAck"),
    (220, "Resume"), (143, "StreamAccept"), (144, "StreamData"),
    (145, "StreamCredit"), (146, "StreamEnd"), (147, "RemoteFeatures"),
    (148, "HookAsk"), (149, "HookReply"), (150, "ProjectAdd"),
    (151, "ProjectRemove"), (152, "ProjectUpdate"), (153, "ProjectResult"),
    (154, "SetPeerAddrs"), (132, "SetNote"), (133, "AgentLog"),
    (204, "CallerAuth"), (205, "CallerResult"), (206, "SessionRead"),
    (207, "SessionReadResult"), (208, "SessionInput"),
    (209, "SessionInputResult"), (210, "OutputWatch"), (211, "OutputMatched"),
    (212, "FeedbackRequest"), (213, "FeedbackReply"), (214, "FeedbackPush"),
    (215, "UpdateProgress"),
]

EMPTY_BODY_MEMBERS = {32: "Detach", 60: "GetStatus", 80: "PairBegin",
                      82: "PairEnd", 100: "GetSettings", 126: "AccountLogout",
                      127: "AccountRefresh"}


def snake(name):
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()

SCALAR_KIND = {
    F.TYPE_BOOL: "bool", F.TYPE_INT32: "int32", F.TYPE_UINT32: "uint32",
    F.TYPE_UINT64: "varint64", F.TYPE_INT64: "varint64", F.TYPE_FLOAT: "float",
    F.TYPE_STRING: "string", F.TYPE_BYTES: "bytes", F.TYPE_MESSAGE: "message",
}


def real_oneofs(m):
    return [o for o in m.oneofs if not is_synthetic(o)]


def is_synthetic(oneof):
    # proto3 `optional` wraps its field in a oneof of its own.
    return len(oneof.fields) == 1 and oneof.name == "_" + oneof.fields[0].name


def is_optional(f):
    return f.containing_oneof is not None and is_synthetic(f.containing_oneof)


def is_map(f):
    return f.type == F.TYPE_MESSAGE and f.message_type.GetOptions().map_entry


def kind(f):
    if is_map(f):
        return "map"
    base = SCALAR_KIND[f.type]
    return ("repeated " if f.label == F.LABEL_REPEATED else "") + base


def plain_fields(m):
    return [f for f in m.fields if f.containing_oneof is None or is_optional(f)]


def short(m):
    return m.full_name[len("tamba.v1."):]


class FieldKinds(unittest.TestCase):
    def test_counts_outside_oneofs(self):
        # Singular message-typed fields: the message tables give 38, one more
        # than the summary count of 37.
        expected = {
            "bool": 101, "int32": 48, "uint32": 67, "varint64": 84, "float": 1,
            "string": 335, "bytes": 20, "repeated string": 39,
            "repeated bytes": 4, "repeated uint32": 2, "message": 38,
            "repeated message": 46, "map": 1,
        }
        counts = collections.Counter()
        optional = 0
        for m in all_messages():
            if short(m) in STANDALONE:
                continue
            for f in plain_fields(m):
                counts[kind(f)] += 1
                optional += is_optional(f)
        self.assertEqual(dict(counts), expected)
        self.assertEqual(optional, 4)

    def test_single_occurrence_kinds(self):
        found = collections.defaultdict(set)
        for m in all_messages():
            for f in plain_fields(m):
                k = kind(f)
                if k in ("float", "map", "repeated uint32"):
                    found[k].add(f"{short(m)}.{f.name}")
                if is_optional(f):
                    found["optional"].add(f"{short(m)}.{f.name}:{k}")
        self.assertEqual(found["float"], {"AgentUsage.Limit.used_percent"})
        self.assertEqual(found["map"], {"Settings.values"})
        self.assertEqual(found["repeated uint32"],
                         {"HookEvent.lineage", "HookAsk.lineage"})
        self.assertEqual(found["optional"], {
            "SessionsChanged.paused:bool", "SessionRead.after:varint64",
            "SessionInputResult.output_at:varint64",
            "OutputWatch.after:varint64"})

    def test_map_is_string_to_string(self):
        entry = tamba.Settings.DESCRIPTOR.fields_by_name["values"].message_type
        self.assertEqual([(f.number, f.name, f.type) for f in entry.fields],
                         [(1, "key", F.TYPE_STRING), (2, "value", F.TYPE_STRING)])

    def test_no_fixed_zigzag_or_double(self):
        banned = {F.TYPE_SINT32, F.TYPE_SINT64, F.TYPE_FIXED32, F.TYPE_FIXED64,
                  F.TYPE_SFIXED32, F.TYPE_SFIXED64, F.TYPE_DOUBLE, F.TYPE_GROUP,
                  F.TYPE_ENUM}
        for m in all_messages():
            for f in m.fields:
                self.assertNotIn(f.type, banned, f"{short(m)}.{f.name}")

    def test_repeated_element_types(self):
        elements = {short(f.message_type) for m in all_messages()
                    if short(m) not in STANDALONE for f in plain_fields(m)
                    if kind(f) == "repeated message"}
        self.assertEqual(elements, {
            "AgentEvent", "StreamGone", "AwakeReason", "ModelOption",
            "SessionInfo", "StreamState", "PanelSection", "AccountDevice",
            "LaunchCommand", "WakeInterface", "HarnessProfile",
            "FeedbackMessage", "SessionActivity", "LaunchPermission",
            "FeedbackAttachment", "Project", "PeerInfo", "Worktree", "Item",
            "AgentUsage.Limit", "Loop", "Pair", "Limits.Limit", "Share",
            "HarnessModels", "App", "Shell", "Env", "Option", "Mode", "Row",
            "Answered"})


class EnvelopeBody(unittest.TestCase):
    def setUp(self):
        self.env = tamba.Envelope.DESCRIPTOR
        self.body = self.env.oneofs_by_name["body"]

    def test_stream_is_the_only_plain_field(self):
        self.assertEqual([(f.number, f.name, f.type) for f in plain_fields(self.env)],
                         [(1, "stream", F.TYPE_UINT32)])

    def test_member_tags(self):
        want = {t for lo, hi in BODY_TAG_RANGES for t in range(lo, hi + 1)}
        tags = [f.number for f in self.body.fields]
        self.assertEqual(len(tags), 102)
        self.assertEqual(set(tags), want)

    def test_member_types_in_declaration_order(self):
        got = [(f.number, f.message_type.name) for f in self.body.fields]
        self.assertEqual(got, BODY_MEMBERS)

    def test_members_are_named_after_distinct_types(self):
        types = []
        for f in self.body.fields:
            self.assertEqual(f.type, F.TYPE_MESSAGE, f.name)
            self.assertEqual(f.name, snake(f.message_type.name))
            types.append(f.message_type.full_name)
        self.assertEqual(len(set(types)), len(types))

    def test_empty_members(self):
        empty = {f.number: f.message_type.name for f in self.body.fields
                 if not f.message_type.fields}
        self.assertEqual(empty, EMPTY_BODY_MEMBERS)

    def test_declaration_order_departs_from_tag_order_where_fixed(self):
        names = [f.message_type.name for f in self.body.fields]
        order = lambda a, b: names.index(a) + 1 == names.index(b)
        self.assertTrue(order("SpawnOptions", "LaunchCommandEdit"))
        self.assertTrue(order("LaunchCommandEdit", "Notify"))
        self.assertTrue(order("AccountChangePassword", "WakeInfo"))
        self.assertTrue(order("Resume", "StreamAccept"))
        self.assertTrue(order("SetPeerAddrs", "SetNote"))
        self.assertEqual(names[-12:][0], "CallerAuth")
        self.assertEqual(names[-1], "UpdateProgress")


class Oneofs(unittest.TestCase):
    # Members by tag: a message member is named after its type (in snake
    # case); scalar members are given as (name, "bool" or "string").
    EXPECTED = {
        "Envelope": "body",
        "PanelSection": "section",
        "AgentEvent": "kind",
        "AgentAction": "action",
        "FeedbackRequest": "action",
        "LaunchCommandEdit": "change",
    }
    MEMBERS = {
        "PanelSection": {1: "Limits", 2: "Figures", 3: "Rows", 4: "Tiles",
                         5: "Shares", 6: "Meter", 7: "Loops", 8: "Heatmap",
                         9: "Words"},
        "AgentEvent": {10: "AgentMessage", 11: "AgentToolCall",
                       12: "AgentToolResult", 13: "AgentPlan",
                       14: "AgentNotice"},
        "AgentAction": {10: ("answer", "Answer"), 11: ("interrupt", "bool"),
                        12: ("set_mode", "string"), 13: ("send", "Send"),
                        14: ("open_app", "bool"), 15: ("withdraw", "bool"),
                        16: ("menu_keys", "MenuKeys"), 17: ("panel", "string"),
                        18: ("list_pick", "ListPick"),
                        19: ("list_close", "ListClose"),
                        20: ("send_queued", "bool")},
        "FeedbackRequest": {10: "FeedbackFetch", 11: "FeedbackSend",
                            12: "FeedbackUpload", 13: "FeedbackDownload",
                            14: "MarkRead", 15: "FeedbackRecall"},
        "LaunchCommandEdit": {2: ("launch_command", "LaunchCommand"),
                              3: ("text3", "string"), 4: ("text4", "string"),
                              5: ("order", "Order")},
    }

    def test_six_oneofs(self):
        found = {short(m): [o.name for o in real_oneofs(m)]
                 for m in all_messages() if real_oneofs(m)}
        self.assertEqual(found, {k: [v] for k, v in self.EXPECTED.items()})

    def test_members(self):
        for owner, members in self.MEMBERS.items():
            m = tamba.DESCRIPTOR.message_types_by_name[owner]
            oneof = m.oneofs_by_name[self.EXPECTED[owner]]
            got = {}
            for f in oneof.fields:
                k = f.message_type.name if f.type == F.TYPE_MESSAGE else SCALAR_KIND[f.type]
                got[f.number] = (f.name, k)
            want = {t: (v if isinstance(v, tuple) else (snake(v), v))
                    for t, v in members.items()}
            self.assertEqual(got, want, owner)

    def test_mark_read_has_no_fields(self):
        self.assertEqual(len(tamba.MarkRead.DESCRIPTOR.fields), 0)

    def test_oneof_tags_above_plain_fields(self):
        for m in all_messages():
            for o in real_oneofs(m):
                plain = [f.number for f in plain_fields(m)]
                if plain:
                    self.assertGreater(min(f.number for f in o.fields),
                                       max(plain), short(m))


class Structure(unittest.TestCase):
    def test_no_message_contains_itself(self):
        def reach(m, seen):
            for f in m.fields:
                if f.type == F.TYPE_MESSAGE:
                    t = f.message_type
                    if t.full_name not in seen:
                        seen.add(t.full_name)
                        reach(t, seen)
            return seen
        for m in all_messages():
            self.assertNotIn(m.full_name, reach(m, set()), short(m))

    def test_highest_tag(self):
        top = max(f.number for m in all_messages() for f in m.fields)
        self.assertEqual(top, 220)

    def test_two_distinct_limit_messages(self):
        usage = tamba.AgentUsage.Limit.DESCRIPTOR
        limits = tamba.Limits.Limit.DESCRIPTOR
        self.assertNotEqual(usage.full_name, limits.full_name)
        self.assertEqual(
            tamba.AgentUsage.DESCRIPTOR.fields_by_name["limits"].message_type, usage)
        self.assertEqual(
            tamba.Limits.DESCRIPTOR.fields_by_name["limits"].message_type, limits)


if __name__ == "__main__":
    unittest.main()
