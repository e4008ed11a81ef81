// Bytes in, value or exact error text out: one row per reading and writing
// rule of the wire engine, each decoded through both entry families.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support.hpp"
#include "tests/proto-wire/test.wire.hpp"

namespace tp = tamba::proto;
using namespace tamba::proto::wiretest;
using wiretest::hex;
using wiretest::to_hex;

namespace {

// Three tables drive parameterized tests: hex input to error text, hex input to a decoded
// Envelope, and a built message to hex output and size. Decoding rows go through both decode,
// which takes a Bytes, and decode_slice, which takes plain memory, and the two must agree. The
// tests after the tables cover varint and key sizes at their boundaries, which decoded bytes share
// the input's storage, and how a oneof behaves on a failed merge, copy, move, clear and a tag it
// does not own.
template <class M>
std::string decode_error(const std::vector<uint8_t>& in, uint32_t budget) {
  auto frame = tp::decode<M>(tp::Bytes::copy(in), budget);
  auto slice = tp::decode_slice<M>(in, budget);
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a string.
  // The test goes on and the next line deals with a disagreement.
  EXPECT_EQ(frame.ok(), slice.ok());
  // Makes sure error() is read only when both decodes failed. The marker cannot match a row, as
  // the expected texts start with "failed to decode Protobuf message: ".
  if (frame.ok() || slice.ok()) return "<decoded>";
  // Compares the error objects as well, since only the first one's text goes back to the caller.
  EXPECT_EQ(frame.error(), slice.error());
  return frame.error().to_string();
}

struct ErrorRow {
  // Becomes the end of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* message;  // which message type is decoded at the top
  // A borrowed pointer: it must refer to a literal or to a string that lives as long as the table.
  const char* input;
  // Field names run from the innermost outwards. In 12 02 22 00, key 12 is tag 2,
  // length-delimited, with two bytes of content; key 22 inside is tag 4, also length-delimited,
  // where a bool needs Varint. The text therefore names Hello.headless first and Envelope.body
  // second.
  const char* text;  // after "failed to decode Protobuf message: "
  // Comes last so that rows can leave it out and get the normal limit. Small values reach the
  // limit with short input: at 0, 12 00 already fails on entering the member, while at 1 the
  // member opens and a map entry or unknown field inside it fails.
  uint32_t budget = tp::wire::kRecursionLimit;
};

// Joins n copies of unit with nothing between them, so a unit of hex carries its own trailing
// space.
std::string repeat(const char* unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// 33 is 6 * 8 + 3, a start-group key for tag 6, and 34 is the matching end. One hundred levels
// decode as a skipped unknown field. These strings must stay above the tables, because the rows
// keep their c_str() pointers and objects in one source file are initialized from top to bottom.
const std::string kGroups100 = repeat("33 ", 100) + repeat("34 ", 100);
// One level more than the limit allows, so this one is an error row.
const std::string kGroups101 = repeat("33 ", 101) + repeat("34 ", 101);
// A skipped field uses up a level too: the varint inside the hundredth group would be level 101,
// so this input fails although the same groups without it pass.
const std::string kGroups100Varint = repeat("33 ", 100) + "08 01 " + repeat("34 ", 100);

// clang-format off
const ErrorRow kErrorRows[] = {
    {"varint_empty", "Envelope", "08", "Envelope.stream: invalid varint"},
    {"varint_unterminated_key", "Envelope", "80", "invalid varint"},
    {"varint_unterminated_value", "Envelope", "08 FF FF", "Envelope.stream: invalid varint"},
    {"varint_tenth_byte_2", "Envelope", "08 FF FF FF FF FF FF FF FF FF 02", "Envelope.stream: invalid varint"},
    {"varint_eleven_bytes", "Envelope", "08 FF FF FF FF FF FF FF FF FF 81 00",
     "Envelope.stream: invalid varint"},
    {"key_tag_zero", "Envelope", "00", "invalid tag value: 0"},
    {"key_wire_type_7", "Envelope", "07", "invalid wire type value: 7"},
    {"key_wire_type_6", "Envelope", "0E", "invalid wire type value: 6"},
    // Two-byte keys, long forms of small keys included.
    {"key_two_bytes_tag_zero", "Envelope", "80 00", "invalid tag value: 0"},
    {"key_two_bytes_wire_type_7", "Envelope", "87 00", "invalid wire type value: 7"},
    {"key_two_bytes_wire_type_6", "Envelope", "86 01", "invalid wire type value: 6"},
    {"key_two_bytes_cut", "Envelope", "86", "invalid varint"},
    {"value_two_bytes_cut", "Envelope", "08 85", "Envelope.stream: invalid varint"},
    {"length_two_bytes_past_end", "Envelope", "12 80 01 00", "Envelope.body: buffer underflow"},
    {"key_above_32_bits", "Envelope", "80 80 80 80 10", "invalid key value: 4294967296"},
    {"key_above_32_bits_before_wire_type", "Envelope", "87 80 80 80 10", "invalid key value: 4294967303"},
    {"tag_zero_inside_member", "Envelope", "12 01 00", "Envelope.body: invalid tag value: 0"},
    {"bool_as_length_delimited", "Envelope", "12 02 22 00",
     "Hello.headless: Envelope.body: invalid wire type: LengthDelimited (expected Varint)"},
    {"member_as_varint", "Envelope", "10 01", "Envelope.body: invalid wire type: Varint (expected LengthDelimited)"},
    {"empty_member_as_varint", "Envelope", "E0 03 00",
     "Envelope.body: invalid wire type: Varint (expected LengthDelimited)"},
    {"stream_as_length_delimited", "Envelope", "0A 00",
     "Envelope.stream: invalid wire type: LengthDelimited (expected Varint)"},
    {"string_as_varint", "Envelope", "12 02 08 01",
     "Hello.device_name: Envelope.body: invalid wire type: Varint (expected LengthDelimited)"},
    {"float_as_varint", "SessionInfo", "58 00", "SessionInfo.progress: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"message_field_as_sixty_four_bit", "SessionInfo", "21 00 00 00 00 00 00 00 00",
     "SessionInfo.controller: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
    {"message_field_as_start_group", "SessionInfo", "23 24",
     "SessionInfo.controller: invalid wire type: StartGroup (expected LengthDelimited)"},
    {"message_field_as_end_group", "SessionInfo", "24",
     "SessionInfo.controller: invalid wire type: EndGroup (expected LengthDelimited)"},
    {"member_underflow", "Envelope", "12 05 08 01 10", "Envelope.body: buffer underflow"},
    {"nested_overrun", "Envelope", "12 03 0A 03 61 62 63", "Envelope.body: delimited length exceeded"},
    {"string_underflow", "Envelope", "12 03 0A 05 61", "Hello.device_name: Envelope.body: buffer underflow"},
    {"float_underflow", "SessionInfo", "5D 00 00 00", "SessionInfo.progress: buffer underflow"},
    {"utf8_invalid", "Envelope", "12 04 0A 02 C3 28",
     "Hello.device_name: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"utf8_surrogate", "Envelope", "12 05 0A 03 ED A0 80",
     "Hello.device_name: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"utf8_overlong", "Envelope", "12 04 0A 02 C0 AF",
     "Hello.device_name: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"utf8_above_max", "Envelope", "12 06 0A 04 F4 90 80 80",
     "Hello.device_name: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"utf8_last_of_three", "Envelope", "12 05 0A 03 61 62 FF",
     "Hello.device_name: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"utf8_last_of_seven", "Envelope", "12 09 0A 07 61 62 63 64 65 66 80",
     "Hello.device_name: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"utf8_middle_of_sixteen", "Envelope", "12 12 0A 10 61 62 63 64 65 66 67 68 C3 6A 6B 6C 6D 6E 6F 70",
     "Hello.device_name: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"utf8_three_levels", "Envelope", "AA 01 06 0A 04 12 02 C3 28",
     "SessionInfo.title: SessionList.sessions: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"repeated_element_underflow", "Envelope", "AA 01 03 0A 05 08",
     "SessionList.sessions: Envelope.body: buffer underflow"},
    {"repeated_element_field_underflow", "Envelope", "AA 01 04 0A 02 12 05",
     "SessionInfo.title: SessionList.sessions: Envelope.body: buffer underflow"},
    {"second_member_fails", "Envelope", "12 00 1A 02 08", "Envelope.body: buffer underflow"},
    {"empty_member_malformed_content", "Envelope", "E2 03 01 80", "Envelope.body: invalid varint"},
    {"oneof_bool_as_length_delimited", "Envelope", "82 07 02 5A 00",
     "AgentAction.action: Envelope.body: invalid wire type: LengthDelimited (expected Varint)"},
    {"oneof_string_as_varint", "AgentAction", "60 00",
     "AgentAction.action: invalid wire type: Varint (expected LengthDelimited)"},
    {"packed_overrun", "Envelope", "92 07 04 2A 01 AC 02",
     "HookEvent.lineage: Envelope.body: delimited length exceeded"},
    {"packed_underflow", "HookEvent", "2A 05 01", "HookEvent.lineage: buffer underflow"},
    {"packed_wrong_wire_type", "HookEvent", "2D 00 00 00 00",
     "HookEvent.lineage: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"map_entry_bad_utf8", "Envelope", "AA 06 06 0A 04 0A 02 C3 28",
     "Settings.values: Envelope.body: invalid string value: data is not UTF-8 encoded"},
    {"map_entry_overrun", "Settings", "0A 02 0A 03 61 62 63", "Settings.values: delimited length exceeded"},
    {"map_as_varint", "Settings", "08 00", "Settings.values: invalid wire type: Varint (expected LengthDelimited)"},
    {"skip_length_underflow", "Envelope", "32 05", "buffer underflow"},
    {"skip_sixty_four_underflow", "Envelope", "31 00 00 00", "buffer underflow"},
    {"skip_thirty_two_underflow", "Envelope", "35 00", "buffer underflow"},
    {"skip_unknown_inside_member_no_own_pair", "Envelope", "12 02 52 05", "Envelope.body: buffer underflow"},
    {"group_wrong_end_tag", "Envelope", "33 08 01 3C", "unexpected end group tag"},
    {"lone_end_group", "Envelope", "2C", "unexpected end group tag"},
    {"group_unterminated", "Envelope", "33 08 01", "invalid varint"},
    {"groups_101_deep", "Envelope", kGroups101.c_str(), "recursion limit reached"},
    {"varint_inside_hundredth_group", "Envelope", kGroups100Varint.c_str(), "recursion limit reached"},
    // With the limit at 1 the member's own fields decode with none left.
    {"limit_message_field", "SessionInfo", "3A 02 22 00", "Usage.limits: SessionInfo.usage: recursion limit reached", 1},
    {"limit_map_entry", "Envelope", "AA 06 02 0A 00", "Settings.values: Envelope.body: recursion limit reached", 1},
    {"limit_unknown_field", "Envelope", "12 02 50 01", "Envelope.body: recursion limit reached", 1},
    {"limit_zero_member", "Envelope", "12 00", "Envelope.body: recursion limit reached", 0},
    {"limit_zero_wire_type_first", "Envelope", "10 00",
     "Envelope.body: invalid wire type: Varint (expected LengthDelimited)", 0},
};
// clang-format on

void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.name; }

// Holds no state; it ties the row type to the test, and GetParam() returns the current row.
class ErrorTable : public testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorTable, GivesExactText) {
  const ErrorRow& row = GetParam();
  // Some rows are cut short on purpose, which works because hex checks digits only and not whether
  // the bytes form a message.
  auto in = hex(row.input);
  std::string got;
  std::string m = row.message;
  // The message type is a template argument, so the row's name has to be mapped to an
  // instantiation by hand. A row that names another message needs a branch here, or it ends in the
  // FAIL below.
  if (m == "Envelope")
    got = decode_error<Envelope>(in, row.budget);
  else if (m == "SessionInfo")
    got = decode_error<SessionInfo>(in, row.budget);
  else if (m == "HookEvent")
    got = decode_error<HookEvent>(in, row.budget);
  else if (m == "Settings")
    got = decode_error<Settings>(in, row.budget);
  else if (m == "AgentAction")
    got = decode_error<AgentAction>(in, row.budget);
  else
    FAIL() << "no such message " << m;
  // The prefix is common to the rows and added here, so the whole text is compared and not just
  // its tail.
  EXPECT_EQ(got, std::string("failed to decode Protobuf message: ") + row.text);
}

// The lambda puts the row's name in the test's name, as in
// Wire/ErrorTable.GivesExactText/varint_empty, so a single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Wire, ErrorTable, testing::ValuesIn(kErrorRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- values ----

struct ValueRow {
  const char* name;
  // Decoded as an Envelope in each row, so a nested message has to be wrapped in its member's key
  // and length.
  const char* input;
  // Called inside the test, so the table stores a recipe and not a finished message.
  std::function<Envelope()> expect;
};

// set_hello returns a reference to the member now held in the body, and fill edits it in place.
// With an empty fill the result is still a body holding a default Hello, which differs from an
// empty body.
Envelope with_hello(std::function<void(Hello&)> fill) {
  Envelope e;
  fill(e.body.set_hello({}));
  return e;
}

// Starts from a SessionList with exactly one default session and passes that session to fill. The
// reference is used before anything else is appended, so it stays valid.
Envelope with_info(std::function<void(SessionInfo&)> fill) {
  Envelope e;
  fill(e.body.set_session_list({}).sessions.emplace_back());
  return e;
}

// clang-format off
const ValueRow kValueRows[] = {
    {"empty_input", "", [] { return Envelope{}; }},
    {"stream_and_empty_member", "08 01 E2 03 00",
     [] {
       // 08 01 sets tag 1 to 1. E2 03 is 98 + 3 * 128 = 482, or 60 * 8 + 2: tag 60,
       // length-delimited. The length 0 after it still marks the member as set.
       Envelope e;
       e.stream = 1;
       e.body.set_get_status({});
       return e;
     }},
    {"default_member_is_set", "12 00", [] { return with_hello([](Hello&) {}); }},
    {"later_member_replaces", "12 02 10 01 1A 02 08 05",
     [] {
       // 12 02 10 01 first sets a Hello with role 1, then 1A 02 08 05 brings a different member.
       // The Hello is gone, and nothing of it carries over.
       Envelope e;
       e.body.set_error({}).code = 5;
       return e;
     }},
    {"same_member_merges", "1A 02 08 05 1A 03 12 01 61 1A 02 08 06",
     [] {
       // Three pieces of the same member are merged: code 5, then message "a", then code 6. The
       // last code wins, and the message from the second piece survives the third, which doesn't
       // mention it.
       Envelope e;
       e.body.set_error({6, "a"});
       return e;
     }},
    {"unknown_tags_skipped", "12 00 30 01 8A 01 00 9D 06 01 02 03 04 E9 0D 01 02 03 04 05 06 07 08",
     [] { return with_hello([](Hello&) {}); }},
    {"unknown_member_range_tag_kept_body", "12 02 10 02 4A 00", [] { return with_hello([](Hello& h) { h.role = 2; }); }},
    {"stream_keeps_low_32_bits", "08 85 80 80 80 10",
     [] {
       // The five bytes hold 5 + 2^32 = 4294967301. The field takes the low 32 bits instead of
       // rejecting the value.
       Envelope e;
       e.stream = 5;
       return e;
     }},
    {"stream_later_wins_after_body", "08 01 12 00 08 09",
     [] {
       // The scalar is overwritten from 1 to 9 although the body came in between, and the body is
       // left as it was.
       Envelope e = with_hello([](Hello&) {});
       e.stream = 9;
       return e;
     }},
    {"int32_minus_one_ten_bytes", "12 0B 10 FF FF FF FF FF FF FF FF FF 01",
     [] { return with_hello([](Hello& h) { h.role = -1; }); }},
    {"tenth_byte_one_sets_bit_63", "12 0B 30 80 80 80 80 80 80 80 80 80 01",
     [] { return with_hello([](Hello& h) { h.clock_ms = std::numeric_limits<int64_t>::min(); }); }},
    {"uint32_cut_to_low_bits", "12 06 18 85 80 80 80 10", [] { return with_hello([](Hello& h) { h.version = 5; }); }},
    {"bool_two_is_true", "12 02 20 02", [] { return with_hello([](Hello& h) { h.headless = true; }); }},
    {"bool_2_pow_32_is_true", "12 06 20 80 80 80 80 10", [] { return with_hello([](Hello& h) { h.headless = true; }); }},
    {"long_form_zero", "12 03 18 80 00", [] { return with_hello([](Hello&) {}); }},
    {"key_long_form", "88 00 07",
     [] {
       // 88 00 is the number 8 spelled in two bytes, so it is the same key as 08: tag 1, varint.
       Envelope e;
       e.stream = 7;
       return e;
     }},
    {"value_two_bytes_largest", "08 FF 7F",
     [] {
       // 127 + 127 * 128 = 16383, the last value that fits in two varint bytes.
       Envelope e;
       e.stream = 16383;
       return e;
     }},
    {"string_sixteen_ascii_then_seventeen", "12 25 0A 10 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 0A 11 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71",
     [] { return with_hello([](Hello& h) { h.device_name = "abcdefghijklmnopq"; }); }},
    {"unknown_enum_number_kept", "12 02 28 07", [] { return with_hello([](Hello& h) { h.kind = Role(7); }); }},
    {"empty_member_content_skipped", "E2 03 02 08 01",
     [] {
       // The member's two content bytes, 08 01, are a field its type doesn't have. They are
       // skipped, yet they still have to be well formed: the error table has a row where such
       // content is cut off.
       Envelope e;
       e.body.set_get_status({});
       return e;
     }},
    {"string_replaced_by_later", "12 06 0A 01 61 0A 01 62", [] { return with_hello([](Hello& h) { h.device_name = "b"; }); }},
    {"utf8_multibyte", "12 0B 0A 09 C3 A9 E2 82 AC F0 9F 98 80",
     [] { return with_hello([](Hello& h) { h.device_name = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; }); }},
    {"map_later_value_wins", "AA 06 10 0A 06 0A 01 6B 12 01 31 0A 06 0A 01 6B 12 01 32",
     [] {
       // Two entries carry the key "k", first with "1" and then with "2". The second replaces the
       // first, so the map has one pair.
       Envelope e;
       e.body.set_settings({}).values = {{"k", "2"}};
       return e;
     }},
    {"map_entry_value_only", "AA 06 05 0A 03 12 01 76",
     [] {
       // The entry has only field 2, the value. The missing key counts as the empty string, and
       // the pair is kept.
       Envelope e;
       e.body.set_settings({}).values = {{"", "v"}};
       return e;
     }},
    {"map_entry_unknown_field", "AA 06 07 0A 05 18 01 0A 01 6B",
     [] {
       // 18 01 is tag 3 inside the entry, which has only tags 1 and 2. It is skipped, and the
       // missing value becomes an empty string.
       Envelope e;
       e.body.set_settings({}).values = {{"k", ""}};
       return e;
     }},
    {"packed_and_single_mixed", "92 07 09 2A 02 01 02 28 03 2A 01 04",
     [] {
       // 2A 02 01 02 is a packed run of 1 and 2, 28 03 a single element, and 2A 01 04 another run.
       // Both forms append to the same list in the order they arrive.
       Envelope e;
       e.body.set_hook_event({}).lineage = {1, 2, 3, 4};
       return e;
     }},
    {"packed_empty_run", "92 07 02 2A 00", [] {
       // A packed run of length 0 adds no element, so the list stays empty and the member is still
       // set.
       Envelope e;
       e.body.set_hook_event({});
       return e;
     }},
    {"repeated_elements_across_fields", "AA 01 08 0A 00 10 01 0A 02 08 07",
     [] {
       // 0A 00 appends a default session, 10 01 sets paused, and 0A 02 08 07 appends a session
       // with id 7. A different field between two elements doesn't start the list again.
       Envelope e;
       auto& list = e.body.set_session_list({});
       list.sessions.resize(2);
       list.sessions[1].id = 7;
       list.paused = true;
       return e;
     }},
    {"singular_message_merges",
     // usage: {model "a", context_tokens 3, limits [{name "x"}]} then
     // {context_window 4, model "b", limits [{name "y"}]}
     "AA 01 1A 0A 18 3A 0A 0A 01 61 10 03 22 03 0A 01 78 3A 0A 18 04 0A 01 62 22 03 0A 01 79",
     [] {
       // The second occurrence is merged into the first: model is replaced, context_tokens is kept
       // because only the first piece has it, and the limits are appended rather than matched up
       // by position.
       return with_info([](SessionInfo& s) {
         Usage& u = s.usage.emplace();
         u.model = "b";
         u.context_tokens = 3;
         u.context_window = 4;
         u.limits.resize(2);
         u.limits[0].name = "x";
         u.limits[1].name = "y";
       });
     }},
    {"present_default_message", "AA 01 04 0A 02 22 00", [] { return with_info([](SessionInfo& s) { s.controller.emplace(); }); }},
    {"optional_zero_and_false_present", "AA 01 06 0A 04 28 00 30 00",
     [] {
       // Assigning false and 0 makes the fields present, as 28 00 and 30 00 do on the wire.
       // Leaving these lines out would describe absent fields, which is a different value.
       return with_info([](SessionInfo& s) {
         s.paused = false;
         s.after = 0;
       });
     }},
    {"repeated_string_empty_element", "AA 01 07 0A 05 1A 00 1A 01 61",
     [] { return with_info([](SessionInfo& s) { s.argv = {"", "a"}; }); }},
    {"oneof_string_then_bool", "82 07 06 62 02 61 62 58 01",
     [] {
       // 62 02 61 62 selects the string variant with "ab", then 58 01 selects the bool variant.
       // Only the later one remains.
       Envelope e;
       e.body.set_agent_action({}).action.set_interrupt(true);
       return e;
     }},
    {"oneof_empty_string_variant", "82 07 02 62 00",
     [] {
       // 62 00 has no content but still selects the variant, so the oneof is not empty.
       Envelope e;
       e.body.set_agent_action({}).action.set_set_mode("");
       return e;
     }},
    {"oneof_message_variant_merges", "82 07 0B 52 03 0A 01 61 52 00 08 02 52 00",
     [] {
       // The answer arrives as "a" and then twice more with no content. An empty repeat merges
       // nothing, so "a" stays, even with id = 2 read in between.
       Envelope e;
       auto& a = e.body.set_agent_action({});
       a.id = 2;
       a.action.set_answer({"a"});
       return e;
     }},
    {"group_with_nested_group_skipped", "12 00 33 08 01 3B 0A 01 61 3C 34", [] { return with_hello([](Hello&) {}); }},
    {"groups_100_deep", kGroups100.c_str(), [] { return Envelope{}; }},
};
// clang-format on

void PrintTo(const ValueRow& row, std::ostream* os) { *os << row.name; }

class ValueTable : public testing::TestWithParam<ValueRow> {};

TEST_P(ValueTable, DecodesToValue) {
  const ValueRow& row = GetParam();
  auto in = hex(row.input);
  // The frame decoder gets a Bytes of its own while in stays intact for the slice decoder.
  auto frame = tp::decode<Envelope>(tp::Bytes::copy(in));
  auto slice = tp::decode_slice<Envelope>(in);
  // ASSERT ends the test here, so *frame and *slice are not read from a failed result.
  ASSERT_TRUE(frame.ok()) << frame.error().to_string();
  ASSERT_TRUE(slice.ok()) << slice.error().to_string();
  Envelope want = row.expect();
  EXPECT_EQ(*frame, want);
  EXPECT_EQ(*slice, want);
}

INSTANTIATE_TEST_SUITE_P(Wire, ValueTable, testing::ValuesIn(kValueRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- writing and sizes ----

struct WriteRow {
  const char* name;
  // The rows hold different message types, so each type is hidden behind two closures that return
  // only bytes and a size.
  std::function<std::vector<uint8_t>()> encode;
  std::function<size_t()> size;
  // Hex of the exact bytes; an empty string means the message writes nothing.
  const char* output;
};

// M has to be spelled out at the call, as in write_row<Hello>, because it cannot be deduced from a
// lambda through std::function.
template <class M>
WriteRow write_row(const char* name, std::function<M()> make, const char* output) {
  // Both closures keep their own copy of make, since the parameter is gone once the row is built.
  // Each call builds a new message, so make must give equal messages each time.
  return {name, [make] { return tp::encode(make()); }, [make] { return encoded_len(make()); },
          output};
}

// Does for a whole Envelope what with_hello does for a member: it lets a row set several fields
// within a single expression.
Envelope envelope_of(std::function<void(Envelope&)> fill) {
  Envelope e;
  fill(e);
  return e;
}

// clang-format off
const WriteRow kWriteRows[] = {
    write_row<Envelope>("empty_envelope", [] { return Envelope{}; }, ""),
    write_row<Envelope>("stream_and_empty_member", [] { return envelope_of([](Envelope& e) {
                          // Gives the same bytes that the value table reads back under this name,
                          // so this message is covered in both directions.
                          e.stream = 1;
                          e.body.set_get_status({});
                        }); }, "08 01 E2 03 00"),
    write_row<Envelope>("stream_5_detach", [] { return envelope_of([](Envelope& e) {
                          // 82 02 is 2 + 2 * 128 = 258, or 32 * 8 + 2: tag 32, length-delimited.
                          // The 00 is the length of the empty member.
                          e.stream = 5;
                          e.body.set_detach({});
                        }); }, "08 05 82 02 00"),
    write_row<Envelope>("default_member_written", [] { return envelope_of([](Envelope& e) { e.body.set_hello({}); }); }, "12 00"),
    write_row<Hello>("int32_minus_one", [] { Hello h; h.role = -1; return h; }, "10 FF FF FF FF FF FF FF FF FF 01"),
    write_row<Hello>("uint32_max", [] { Hello h; h.version = 0xFFFFFFFFu; return h; }, "18 FF FF FF FF 0F"),
    write_row<Hello>("enum_negative", [] { Hello h; h.kind = Role(-2); return h; }, "28 FE FF FF FF FF FF FF FF FF 01"),
    write_row<Hello>("fields_ascending_defaults_omitted", [] { Hello h; h.clock_ms = 1; h.device_name = "d"; h.headless = true; return h; },
                     "0A 01 64 20 01 30 01"),
    write_row<Usage::Limit>("float_negative_zero_omitted", [] { Usage::Limit l; l.used_percent = -0.0f; return l; }, ""),
    write_row<Usage::Limit>("float_nan_written", [] { Usage::Limit l; l.used_percent = std::numeric_limits<float>::quiet_NaN(); return l; },
                            "15 00 00 C0 7F"),
    write_row<Usage::Limit>("float_half", [] { Usage::Limit l; l.used_percent = 0.5f; return l; }, "15 00 00 00 3F"),
    write_row<SessionInfo>("repeated_string_empty_element", [] { SessionInfo s; s.argv = {"", "a"}; return s; }, "1A 00 1A 01 61"),
    write_row<SessionInfo>("present_default_message", [] { SessionInfo s; s.controller.emplace(); return s; }, "22 00"),
    write_row<SessionInfo>("optional_false_and_zero", [] { SessionInfo s; s.paused = false; s.after = 0; return s; }, "28 00 30 00"),
    write_row<SessionInfo>("bool_at_tag_25", [] { SessionInfo s; s.outdated = true; return s; }, "C8 01 01"),
    write_row<SessionInfo>("repeated_bytes_empty_element", [] { SessionInfo s; s.chunks = {tp::Bytes(), tp::Bytes::copy("x")}; return s; },
                           "4A 00 4A 01 78"),
    write_row<SessionList>("all_default_element_written", [] { SessionList l; l.sessions.resize(2); return l; }, "0A 00 0A 00"),
    write_row<HookEvent>("packed_1_300", [] { HookEvent h; h.lineage = {1, 300}; return h; }, "2A 03 01 AC 02"),
    write_row<HookEvent>("packed_empty", [] { return HookEvent{}; }, ""),
    write_row<Settings>("map_key_only", [] { Settings s; s.values = {{"a", ""}}; return s; }, "0A 03 0A 01 61"),
    write_row<Settings>("map_both_empty", [] { Settings s; s.values = {{"", ""}}; return s; }, "0A 00"),
    write_row<Settings>("map_value_only", [] { Settings s; s.values = {{"", "v"}}; return s; }, "0A 03 12 01 76"),
    write_row<AgentAction>("oneof_bool_false_written", [] { AgentAction a; a.action.set_interrupt(false); return a; }, "58 00"),
    write_row<Envelope>("oneof_bool_false_as_member", [] { return envelope_of([](Envelope& e) {
                          // A plain bool that is false is left out, but inside a oneof the value
                          // also says which variant is chosen. It is written as 58 00, and the
                          // length prefix around it has to count those two bytes.
                          e.body.set_agent_action({}).action.set_interrupt(false);
                        }); }, "82 07 02 58 00"),
    write_row<AgentAction>("oneof_bool_tag_20", [] { AgentAction a; a.action.set_close(true); return a; }, "A0 01 01"),
    write_row<AgentAction>("oneof_string_tag_17", [] { AgentAction a; a.action.set_send_keys("ab"); return a; }, "8A 01 02 61 62"),
    write_row<AgentAction>("oneof_empty_string", [] { AgentAction a; a.action.set_set_mode(""); return a; }, "62 00"),
    write_row<AgentAction>("oneof_after_plain_fields", [] { AgentAction a; a.id = 3; a.action.set_answer({}); return a; }, "08 03 52 00"),
};
// clang-format on

void PrintTo(const WriteRow& row, std::ostream* os) { *os << row.name; }

class WriteTable : public testing::TestWithParam<WriteRow> {};

TEST_P(WriteTable, WritesCanonicalBytes) {
  const WriteRow& row = GetParam();
  auto bytes = row.encode();
  // Running the expected text through hex and back makes spacing and letter case in the row
  // irrelevant, and a mismatch prints as readable hex.
  EXPECT_EQ(to_hex(bytes), to_hex(hex(row.output)));
  // The size is computed without writing, so it can be wrong even when the bytes are right.
  EXPECT_EQ(row.size(), bytes.size());
}

// Row names need to be unique only within their own table, because the fixture's name is part of
// the test's name.
INSTANTIATE_TEST_SUITE_P(Wire, WriteTable, testing::ValuesIn(kWriteRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sizes by formula ----

TEST(WireSizes, VarintLengthAtEveryBoundary) {
  // Zero has no significant bits but still takes one byte. The formula in the loop would give (0 +
  // 6) / 7 = 0, so it is checked separately.
  EXPECT_EQ(tp::wire::varint_len(0), 1u);
  for (unsigned bits = 1; bits <= 64; ++bits) {
    // The largest number with this many bits. 64 is handled apart because shifting a 64-bit value
    // by its full width is undefined.
    uint64_t top = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    // Rounds bits / 7 up: 7 bits need 1 byte, 8 need 2, 63 need 9 and 64 need 10.
    size_t want = (bits + 6) / 7;
    EXPECT_EQ(tp::wire::varint_len(top), want) << bits;
    // Ten bytes hold the longest 64-bit varint; a smaller buffer would be overrun in the last
    // round.
    uint8_t buf[10];
    // write_varint returns the position after its last byte, so the difference is the number of
    // bytes written.
    EXPECT_EQ(static_cast<size_t>(tp::wire::write_varint(top, buf) - buf), want) << bits;
  }
  // A key is tag * 8 plus the wire type. Tag 15 gives at most 127, one byte; tag 16 starts at 128,
  // two bytes.
  EXPECT_EQ(tp::wire::key_len(15), 1u);
  EXPECT_EQ(tp::wire::key_len(16), 2u);
  // 2047 * 8 + 7 = 16383 still fits in two bytes, and 2048 * 8 = 16384 needs a third.
  EXPECT_EQ(tp::wire::key_len(2047), 2u);
  EXPECT_EQ(tp::wire::key_len(2048), 3u);
}

TEST(WireSizes, StringLengthPrefixGrowsAt128) {
  SessionInfo s;
  // One key byte, one length byte and 127 characters make 129.
  s.title.assign(127, 'x');
  EXPECT_EQ(encoded_len(s), 129u);
  // One more character pushes the length itself to two bytes: 1 + 2 + 128 = 131, so the total
  // grows by two.
  s.title.assign(128, 'x');
  EXPECT_EQ(encoded_len(s), 131u);
  // Confirms that the writer really uses the longer prefix that the size calculation counted.
  EXPECT_EQ(tp::encode(s).size(), 131u);
}

// ---- the two families ----

TEST(WireFamilies, FrameBytesShareTheFrameSliceBytesAreCopies) {
  Envelope e;
  e.body.set_output({}).data = tp::Bytes::copy("terminal output");
  auto wire = tp::encode(e);
  // The frame gets a copy of the bytes, as wire is needed again for the slice decoder. With
  // parentheses in place of the braces this line would declare a function.
  tp::Bytes frame{std::vector<uint8_t>(wire)};
  auto viewed = tp::decode<Envelope>(frame);
  ASSERT_TRUE(viewed.ok());
  // A reference into viewed, so viewed must stay alive for the comparisons below.
  const tp::Bytes& data = viewed->body.output()->data;
  EXPECT_EQ(data.view(), "terminal output");
  // Equal content would also hold for a copy. The same owner and a range inside the frame show
  // that the field is a view of the frame's storage.
  EXPECT_EQ(data.owner(), frame.owner());
  EXPECT_GE(data.data(), frame.data());
  EXPECT_LE(data.end(), frame.end());

  auto copied = tp::decode_slice<Envelope>(wire);
  ASSERT_TRUE(copied.ok());
  const tp::Bytes& copy = copied->body.output()->data;
  EXPECT_EQ(copy, data);
  // The slice decoder has only borrowed memory, so its result must not point into wire.
  EXPECT_FALSE(copy.data() >= wire.data() && copy.data() < wire.data() + wire.size());
}

TEST(WireFamilies, DecodedViewOutlivesTheCallersFrame) {
  // Declared outside the block so that it outlives the message, the decoded result and the
  // temporary frame.
  tp::Bytes data;
  {
    Envelope e;
    e.body.set_output({}).data = tp::Bytes::copy("kept alive");
    // The frame is a temporary that is gone after this statement; from here on, only what was
    // decoded can keep its storage alive.
    auto decoded = tp::decode<Envelope>(tp::Bytes(tp::encode(e)));
    ASSERT_TRUE(decoded.ok());
    // Copying the field has to take a share in the storage, because decoded is destroyed at the
    // closing brace.
    data = decoded->body.output()->data;
  }
  EXPECT_EQ(data.view(), "kept alive");
}

// ---- oneof replacement ----

TEST(WireOneof, FailedOtherMemberKeepsTheHeldOne) {
  Envelope e;
  e.body.set_hello({}).device_name = "held";
  // A truncated Error member after the Hello: the decode fails, and the
  // merge never disturbed the Hello it held.
  auto bytes = hex("1A 02 08");
  // The reader holds two raw pointers into bytes, so bytes must stay alive and unchanged while r
  // is in use.
  tp::wire::Reader r{bytes.data(), bytes.data() + bytes.size()};
  uint32_t tag, wt;
  // Reads 1A: tag 3, length-delimited. It must come before merge_field, which takes the key's two
  // parts and expects r to stand just after them.
  ASSERT_TRUE(tp::wire::read_key(r, tag, wt));
  // The length promises two bytes and only 08 is left, so the merge fails. Calling merge_field
  // directly lets the test look at a message that already held something, where decode hands back
  // a result of its own. 100 is the recursion budget.
  EXPECT_FALSE(merge_field(e, tag, wt, r, 100));
  ASSERT_TRUE(e.body.has_hello());
  EXPECT_EQ(e.body.hello()->device_name, "held");
}

TEST(WireOneof, CopyMoveAndClear) {
  Envelope a;
  a.stream = 3;
  a.body.set_session_list({}).sessions.emplace_back().title = "t";
  // The copy must hold a body of its own; the move below empties b, and a still has to compare
  // equal to c.
  Envelope b = a;
  EXPECT_EQ(a, b);
  Envelope c = std::move(b);
  EXPECT_EQ(c, a);
  // Reading b after the move is deliberate: this pins down that a moved-from body is empty, not
  // merely valid.
  EXPECT_TRUE(b.body.empty());
  c.body.set_get_status({});
  // Both still have stream 3, so the difference comes from the body alone.
  EXPECT_NE(c, a);
  // Assignment drops the session list that a held and takes over the other member.
  a = c;
  EXPECT_TRUE(a.body.has_get_status());
  a.body.clear();
  EXPECT_EQ(a.body.which(), Envelope::Body::Case::kNone);
  // Two pointers are 16 bytes where a pointer has 8, so a member larger than that can't be stored
  // inside Body itself.
  EXPECT_LE(sizeof(Envelope::Body), 2 * sizeof(void*));
}

}  // namespace

namespace {

// Only the owner's decoder routes tags to a oneof, and only its own; any
// other tag there is a broken internal rule, not bad input.
TEST(WireOneofDeathTest, ForeignTagStopsWithItsText) {
  Envelope::Body body;
  std::vector<uint8_t> bytes = {0x00};
  tp::wire::Reader r{bytes.data(), bytes.data() + bytes.size()};
  // EXPECT_DEATH runs the call in a child process, so body and r are unchanged here and r can be
  // used again below. The text is matched as a pattern against the child's error output.
  EXPECT_DEATH((void)Envelope::Body::merge_variant(body, 7, 2, r, 100),
               "internal error: entered unreachable code: invalid Body tag: 7");
  AgentAction::Action action;
  // Tag 1 is a real field of AgentAction, its id, but not a variant of this oneof, so it has to
  // stop the program just like an unknown number.
  EXPECT_DEATH((void)AgentAction::Action::merge_variant(action, 1, 0, r, 100),
               "internal error: entered unreachable code: invalid Action tag: 1");
}

}  // namespace
