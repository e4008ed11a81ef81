// Known encodings and decode error texts of tamba.v1 messages through our
// generated codec.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

namespace p = tamba::proto;
namespace v1 = tamba::proto::v1;

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

template <class M>
M decode_ok(std::string_view text) {
  auto r = p::decode<M>(p::Bytes(unhex(text)));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : M{};
}

template <class M>
std::string decode_error(std::string_view text) {
  auto r = p::decode<M>(p::Bytes(unhex(text)));
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().to_string();
}

template <class M>
void expect_bytes(const M& m, std::string_view want, const char* what) {
  auto bytes = p::encode(m);
  EXPECT_EQ(hex(bytes), want) << what;
  EXPECT_EQ(bytes.size(), encoded_len(m)) << what;
  auto back = p::decode<M>(p::Bytes(std::move(bytes)));
  ASSERT_TRUE(back.ok()) << what;
  EXPECT_TRUE(*back == m) << what << ": decodes back to another value";
}

v1::Envelope with_stream(uint32_t stream) {
  v1::Envelope e;
  e.stream = stream;
  return e;
}

TEST(SchemaGolden, EnvelopeBodies) {
  expect_bytes(v1::Envelope{}, "", "empty envelope");

  auto status = with_stream(1);
  status.body.set_get_status({});
  expect_bytes(status, "08 01 e2 03 00", "stream 1 with GetStatus");

  v1::Envelope hello;
  hello.body.set_hello({});
  expect_bytes(hello, "12 00", "default Hello");

  v1::Envelope detach;
  detach.body.set_detach({});
  expect_bytes(detach, "82 02 00", "Detach");

  v1::Envelope logout;
  logout.body.set_account_logout({});
  expect_bytes(logout, "f2 07 00", "AccountLogout");

  v1::AgentAction interrupt;
  interrupt.action.set_interrupt(false);
  v1::Envelope action;
  action.body.set_agent_action(interrupt);
  expect_bytes(action, "82 07 02 58 00", "AgentAction interrupt false");
}

TEST(SchemaGolden, DefaultHelloDecodesAsSetMember) {
  auto e = decode_ok<v1::Envelope>("12 00");
  EXPECT_TRUE(e.body.has_hello());
  EXPECT_TRUE(decode_ok<v1::Envelope>("").body.empty());
}

TEST(SchemaGolden, OneofScalarMembersAreWrittenAtDefault) {
  struct Case {
    const char* what;
    v1::AgentAction action;
    const char* want;
  };
  std::vector<Case> cases(5);
  cases[0] = {"interrupt true", {}, "58 01"};
  cases[0].action.action.set_interrupt(true);
  cases[1] = {"interrupt false", {}, "58 00"};
  cases[1].action.action.set_interrupt(false);
  cases[2] = {"set_mode empty", {}, "62 00"};
  cases[2].action.action.set_set_mode("");
  cases[3] = {"send_queued true", {}, "a0 01 01"};
  cases[3].action.action.set_send_queued(true);
  cases[4] = {"panel ab", {}, "8a 01 02 61 62"};
  cases[4].action.action.set_panel("ab");
  for (const auto& c : cases) expect_bytes(c.action, c.want, c.what);

  v1::LaunchCommandEdit edit;
  edit.change.set_text3("");
  expect_bytes(edit, "1a 00", "text3 empty");

  v1::FeedbackRequest mark;
  mark.req_id = 5;
  mark.action.set_mark_read({});
  expect_bytes(mark, "08 05 72 00", "mark_read");
}

TEST(SchemaGolden, BoolMemberFalseIsSetAndNonZeroIsTrue) {
  auto off = decode_ok<v1::AgentAction>("58 00");
  ASSERT_NE(off.action.interrupt(), nullptr);
  EXPECT_FALSE(*off.action.interrupt());
  auto two = decode_ok<v1::AgentAction>("58 02");
  ASSERT_NE(two.action.interrupt(), nullptr);
  EXPECT_TRUE(*two.action.interrupt());
}

TEST(SchemaGolden, LaterMemberReplacesSameMemberMerges) {
  EXPECT_TRUE(decode_ok<v1::Envelope>("12 00 1a 00").body.has_error());
  auto queued = decode_ok<v1::AgentAction>("62 01 61 58 01 a0 01 01");
  EXPECT_NE(queued.action.send_queued(), nullptr);
  // Two Error bodies: code 1 + message "a", then message "b" + reason "r".
  auto merged = decode_ok<v1::Envelope>("1a 05 08 01 12 01 61 1a 06 12 01 62 1a 01 72");
  ASSERT_TRUE(merged.body.has_error());
  EXPECT_EQ(merged.body.error()->code, 1);
  EXPECT_EQ(merged.body.error()->message, "b");
  EXPECT_EQ(merged.body.error()->reason, "r");
  // An empty member's content is skipped.
  EXPECT_TRUE(decode_ok<v1::Envelope>("e2 03 02 08 01").body.has_get_status());
}

TEST(SchemaGolden, FieldSignednessAndPresence) {
  v1::Error error;
  error.code = -1;
  expect_bytes(error, "08 ff ff ff ff ff ff ff ff ff 01", "int32 -1");

  v1::SessionEnded ended;
  ended.exit_code = -1;
  expect_bytes(ended, "08 ff ff ff ff ff ff ff ff ff 01", "exit_code -1");

  v1::SessionRead read;
  read.max_bytes = 4294967295u;
  expect_bytes(read, "38 ff ff ff ff 0f", "uint32 max");

  v1::SessionRead after;
  after.after = 0;
  expect_bytes(after, "20 00", "optional after 0");

  v1::SessionsChanged changed;
  changed.paused = false;
  expect_bytes(changed, "40 00", "optional paused false");

  v1::SessionList list;
  list.paused = false;
  expect_bytes(list, "", "plain paused false");

  v1::SessionInputResult result;
  result.output_at = 0;
  expect_bytes(result, "30 00", "optional output_at 0");

  v1::StatusReply reply;
  reply.power = v1::Power{};
  expect_bytes(reply, "c2 0c 00", "power at tag 200");

  v1::HookEvent hook;
  hook.lineage = {1, 300};
  expect_bytes(hook, "2a 03 01 ac 02", "packed lineage");

  v1::AccountState state;
  state.devices.emplace_back();
  expect_bytes(state, "3a 00", "one default device");

  v1::PairJoin join;
  join.cancel = true;
  expect_bytes(join, "20 01", "cancel only");

  expect_bytes(v1::ControlRequest{}, "", "release");
}

TEST(SchemaGolden, FloatZeroSignAndNaN) {
  v1::AgentUsage_Limit negative_zero;
  negative_zero.used_percent = -0.0f;
  EXPECT_EQ(hex(p::encode(negative_zero)), "");

  v1::AgentUsage_Limit nan;
  nan.used_percent = std::numeric_limits<float>::quiet_NaN();
  auto bytes = p::encode(nan);
  ASSERT_EQ(bytes.size(), 5u);
  EXPECT_EQ(bytes[0], 0x15);
  auto back = p::decode<v1::AgentUsage_Limit>(p::Bytes(std::move(bytes)));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::isnan(back->used_percent));
}

TEST(SchemaGolden, AbsentAndEmptyMessageFieldsDiffer) {
  EXPECT_FALSE(decode_ok<v1::RegisterHost>("").session.has_value());
  EXPECT_FALSE(decode_ok<v1::PeerList>("").this_computer.has_value());
  EXPECT_TRUE(decode_ok<v1::AgentEvents>("1a 00").status.has_value());
  EXPECT_TRUE(decode_ok<v1::AgentActionResult>("22 00").panel.has_value());
  EXPECT_TRUE(decode_ok<v1::SessionsChanged>("32 00").interrupted.has_value());
}

TEST(SchemaGolden, StandaloneRecords) {
  v1::FsReadRequest whole;
  whole.path = "a";
  expect_bytes(whole, "0a 01 61", "whole-file read of a");
  expect_bytes(v1::FsWriteRequest{}, "", "empty write request");
  v1::FsWriteRequest write;
  write.name = "n";
  write.size = 3;
  expect_bytes(write, "0a 01 6e 10 03", "write request ends with size");
  expect_bytes(v1::EmptyRecord{}, "", "empty record");

  decode_ok<v1::EmptyRecord>("08 01");
  EXPECT_EQ(decode_error<v1::EmptyRecord>("0a 05 61"),
            "failed to decode Protobuf message: buffer underflow");
  EXPECT_EQ(decode_error<v1::EmptyRecord>("00"),
            "failed to decode Protobuf message: invalid tag value: 0");

  // A default written out does not come back: the signature check of a
  // pushed notification relies on the canonical re-encoding.
  auto push = decode_ok<v1::PushContent>("10 00");
  EXPECT_EQ(hex(p::encode(push)), "");
}

TEST(SchemaGolden, ErrorPaths) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"12 04 2a 02 c3 28",
       "failed to decode Protobuf message: Hello.device_name: Envelope.body: invalid string "
       "value: data is not UTF-8 encoded"},
      {"12 01 00", "failed to decode Protobuf message: Envelope.body: invalid tag value: 0"},
      {"aa 01 06 0a 04 12 02 c3 28",
       "failed to decode Protobuf message: SessionInfo.title: SessionList.sessions: "
       "Envelope.body: invalid string value: data is not UTF-8 encoded"},
      {"82 07 02 60 00",
       "failed to decode Protobuf message: AgentAction.action: Envelope.body: invalid wire "
       "type: Varint (expected LengthDelimited)"},
      {"e0 03 00",
       "failed to decode Protobuf message: Envelope.body: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"0a 00",
       "failed to decode Protobuf message: Envelope.stream: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"aa 06 06 0a 04 0a 02 c3 28",
       "failed to decode Protobuf message: Settings.values: Envelope.body: invalid string "
       "value: data is not UTF-8 encoded"},
      {"fa 06 04 0a 02 50 01",
       "failed to decode Protobuf message: AgentEvent.kind: AgentEvents.events: "
       "Envelope.body: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<v1::Envelope>(c.input), c.want) << c.input;
}

// The schema's deepest chain, seven messages below the Envelope, decodes
// well inside the recursion limit, through both entry families.
TEST(SchemaGolden, LongestNestingChainDecodes) {
  v1::Envelope e;
  auto& info = e.body.set_sessions_changed({}).interrupted.emplace().sessions.emplace_back();
  info.title = "t";
  auto& answered =
      info.agent_status.emplace().prompt.emplace().ask.emplace().answers.emplace_back();
  answered.question = "q";
  answered.answer = "a";
  auto bytes = p::encode(e);
  EXPECT_EQ(hex(bytes),
            "ba 01 16 32 14 0a 12 12 01 74 9a 01 0c 2a 0a 52 08 42 06 0a 01 71 12 01 61");
  auto viewed = p::decode<v1::Envelope>(p::Bytes(std::vector<uint8_t>(bytes)));
  auto copied = p::decode_slice<v1::Envelope>(bytes);
  ASSERT_TRUE(viewed.ok()) << viewed.error().to_string();
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_TRUE(*viewed == e);
  EXPECT_TRUE(*copied == e);
  // Seven messages below the top take seven levels: with six the innermost
  // element cannot be entered.
  auto starved = p::decode_slice<v1::Envelope>(bytes, 6);
  ASSERT_FALSE(starved.ok());
  EXPECT_EQ(
      starved.error().to_string(),
      "failed to decode Protobuf message: Ask.answers: ApprovalPrompt.ask: AgentStatus.prompt: "
      "SessionInfo.agent_status: Sessions.sessions: SessionsChanged.interrupted: Envelope.body: "
      "recursion limit reached");
  EXPECT_TRUE(p::decode_slice<v1::Envelope>(bytes, 7).ok());
}

TEST(SchemaGolden, MovingAnEnvelopeKeepsItsMember) {
  v1::Envelope e;
  auto& snapshot = e.body.set_snapshot({});
  snapshot.scrollback.resize(1000);
  const v1::Snapshot* held = e.body.snapshot();
  v1::Envelope moved = std::move(e);
  EXPECT_EQ(moved.body.snapshot(), held);
  static_assert(sizeof(v1::Envelope) <= 64, "body members are held out of line");
}

}  // namespace
