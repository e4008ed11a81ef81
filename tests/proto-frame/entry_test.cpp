// The byte-buffer entry points and the standalone records.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tamba-proto/entry/entry.hpp"
#include "tests/proto-frame/support.hpp"

namespace {

namespace p = tamba::proto;
using namespace frametest;

// The full text, with prefix and any record and field path; description(), used in other tests,
// holds the bare cause.
std::string failure(const p::WireDecodeError& e) { return e.to_string(); }

// An ASSERT leaves only this helper, not the calling test, so a failing record doesn't keep the
// ones after it from being checked.
template <class M>
void expect_default(const p::Decoded<M>& r, const char* name) {
  ASSERT_TRUE(r.ok()) << name << ": " << r.error().to_string();
  EXPECT_TRUE(*r == M{}) << name;
}

TEST(RecordEntries, EmptyInputGivesTheDefaultOfEveryRecord) {
  // A default span has a null data pointer as well as length 0, so the decoders also have to cope
  // with having no buffer at all.
  std::span<const uint8_t> none;
  expect_default(p::decode_envelope_slice(none), "Envelope");
  expect_default(p::decode_handshake_payload(none), "HandshakePayload");
  expect_default(p::decode_session_info(none), "SessionInfo");
  expect_default(p::decode_session_list(none), "SessionList");
  expect_default(p::decode_push_content(none), "PushContent");
  expect_default(p::decode_voucher(none), "Voucher");
  expect_default(p::decode_sync_grant(none), "SyncGrant");
  expect_default(p::decode_wake_info(none), "WakeInfo");
  expect_default(p::decode_fs_entry(none), "FsEntry");
  expect_default(p::decode_voice_event(none), "VoiceEvent");
  EXPECT_TRUE(p::decode_empty_record(none).ok());
}

TEST(RecordEntries, EmptyRecord) {
  auto bytes = p::encode_empty_record();
  EXPECT_TRUE(bytes.empty());
  // Capacity 0, not just size 0: encoding nothing must not allocate either.
  EXPECT_EQ(bytes.capacity(), 0u);
  struct Case {
    const char* input;
    const char* error;  // empty when accepted
  };
  // This record has no fields of its own, so whatever arrives is unknown and is skipped, but it
  // must still be well formed. The third row holds a varint, the two-byte string "ab" and a fixed
  // 32-bit value. "0a 05" promises five bytes that are not there, "08" lacks its value, and "0c"
  // closes a group that was never opened.
  const Case cases[] = {
      {"", ""},
      {"08 01", ""},
      {"08 01 12 02 61 62 1d 00 00 80 3f", ""},
      {"0a 05", "failed to decode Protobuf message: buffer underflow"},
      {"0a 05 61", "failed to decode Protobuf message: buffer underflow"},
      {"00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"08", "failed to decode Protobuf message: invalid varint"},
      {"0c", "failed to decode Protobuf message: unexpected end group tag"},
  };
  for (const auto& c : cases) {
    auto r = p::decode_empty_record(unhex(c.input));
    // An empty error string marks a row whose input has to be accepted.
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(failure(r.error()), c.error) << c.input;
    }
  }
}

TEST(RecordEntries, KnownEncodings) {
  v1::FsReadRequest read;
  read.path = "a";
  v1::FsWriteRequest write;
  write.name = "f";
  write.size = 5;
  v1::Envelope get_status;
  // Selects the body member although the message inside it is empty, which is what sets this
  // envelope apart from the empty one below.
  get_status.body.set_get_status({});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  // Fields at their default are left out, so empty records give no bytes. A chosen body is written
  // even when empty: e2 03 is 482 = 60 * 8 + 2, field 60 with a length, and 00 is that length. In
  // "0a 01 66 10 05" the name "f" is field 1 and the size 5 is field 2.
  const Case cases[] = {
      {"FsReadRequest for a", p::encode_fs_read_request(read), "0a 01 61"},
      {"FsWriteRequest without dir ends with size", p::encode_fs_write_request(write),
       "0a 01 66 10 05"},
      {"empty FsWriteRequest", p::encode_fs_write_request({}), ""},
      {"empty Envelope", p::encode_envelope({}), ""},
      {"GetStatus", p::encode_envelope(get_status), "e2 03 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.want) << c.name;
}

TEST(RecordEntries, InvalidUtf8TitleNamesTheField) {
  // Field 2 with two bytes: c3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
  auto r = p::decode_session_info(unhex("12 02 c3 28"));
  ASSERT_FALSE(r.ok());
  const auto& ctx = r.error().context();
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0].message, "SessionInfo");
  EXPECT_EQ(ctx[0].field, "title");
  EXPECT_EQ(r.error().description(), "invalid string value: data is not UTF-8 encoded");
}

TEST(RecordEntries, WholeDecodesNestToOneHundredAndAgentEventsToNinetyNine) {
  // Unknown groups (tag 99) nested `depth` deep; each takes one level.
  auto groups = [](int depth, bool delimited) {
    std::vector<uint8_t> body;
    // The start tag is 99 * 8 + 3 = 795, as a varint 9b 06; the end tag in the next loop is one
    // higher, 9c 06. Opening all groups before closing any is what nests them.
    for (int i = 0; i < depth; ++i) body.insert(body.end(), {0x9b, 0x06});
    for (int i = 0; i < depth; ++i) body.insert(body.end(), {0x9c, 0x06});
    if (!delimited) return body;
    // Ten bytes hold the longest 64-bit varint. write_varint returns the end of what it wrote, and
    // the resize cuts the buffer there: a depth of 99 gives a body of 396 bytes and the two-byte
    // prefix 8c 03.
    std::vector<uint8_t> out(10);
    out.resize(size_t(tamba::proto::wire::write_varint(body.size(), out.data()) - out.data()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  EXPECT_TRUE(p::decode_voucher(groups(100, false)).ok());
  auto deep = p::decode_voucher(groups(101, false));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().description(), "recursion limit reached");

  // The agent event behind its length prefix takes one level itself, so 99 groups reach the limit
  // of 100 and one more goes over it.
  auto ok = groups(99, true);
  // The decoder takes the span by reference and moves it past the record, so an empty cursor
  // afterwards shows that the whole record was consumed.
  std::span<const uint8_t> cursor(ok);
  EXPECT_TRUE(p::decode_agent_event(cursor).ok());
  EXPECT_TRUE(cursor.empty());
  auto too_deep = groups(100, true);
  cursor = too_deep;
  auto r = p::decode_agent_event(cursor);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description(), "recursion limit reached");
}

TEST(RecordEntries, AgentEventRecords) {
  std::vector<uint8_t> block;
  ASSERT_TRUE(p::encode_agent_event_delimited(v1::AgentEvent{}, block).ok());
  // A default event has an empty body, but its length prefix is still written. Without that zero
  // byte the reader could not tell that a record is there.
  EXPECT_EQ(hex(block), "00");

  RandomEnvelopes rnd(5);
  // Starts with the default event because block already holds its encoding; the list and the bytes
  // must stay in step for the loop that reads them back.
  std::vector<v1::AgentEvent> written = {v1::AgentEvent{}};
  for (int i = 0; i < 50; ++i) {
    written.push_back(rnd.agent_event());
    ASSERT_TRUE(p::encode_agent_event_delimited(written.back(), block).ok());
  }
  // One cursor runs through the whole block, each decode starting where the last one stopped. It
  // is created after the last append, since a growing vector may move its bytes and leave the span
  // dangling.
  std::span<const uint8_t> cursor(block);
  for (const auto& want : written) {
    auto r = p::decode_agent_event(cursor);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(*r == want);
  }
  EXPECT_TRUE(cursor.empty());

  struct Case {
    const char* input;
    const char* error;
    size_t left;  // bytes the cursor still holds
  };
  // The remaining count shows how far a failed decode moved the cursor. In "05 08 01" the length 5
  // is consumed and the two bytes that fall short of it stay. In the last row a good record of
  // three bytes comes first, then a length of 3 with a single byte behind it.
  const Case cases[] = {
      {"", "invalid varint", 0},
      {"05 08 01", "buffer underflow", 2},
      // The varint of the record's one field runs past the record's end.
      {"02 08 96 01", "delimited length exceeded", 0},
      {"02 08 01 03 08", "buffer underflow", 1},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.input);
    std::span<const uint8_t> at(bytes);
    // Reads the good record at the front of this row, so that the decode below starts at the
    // broken one.
    if (std::string_view(c.input) == "02 08 01 03 08") {
      ASSERT_TRUE(p::decode_agent_event(at).ok());
    }
    auto r = p::decode_agent_event(at);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().description(), c.error) << c.input;
    EXPECT_EQ(at.size(), c.left) << c.input;
  }
}

TEST(RecordEntries, AgentEventAppendKeepsEarlierBytes) {
  // A byte that was there before the call. It has to survive in front of the new record: length
  // 02, then seq as 08 01.
  std::vector<uint8_t> block = {0xEE};
  v1::AgentEvent e;
  e.seq = 1;
  ASSERT_TRUE(p::encode_agent_event_delimited(e, block).ok());
  EXPECT_EQ(hex(block), "ee 02 08 01");
}

// The number varies the id, the expiry and both keys, so vouchers in a list can be told apart. The
// second key is filled with i + 1, which makes swapped keys show up as unequal.
v1::Voucher voucher(int i) {
  v1::Voucher v;
  v.computer_id = "COMPUTER" + std::to_string(i);
  v.device_ed25519 = Bytes(std::vector<uint8_t>(32, uint8_t(i)));
  v.device_x25519 = Bytes(std::vector<uint8_t>(32, uint8_t(i + 1)));
  v.device_name = "Phone";
  v.issuer_id = "ISSUER";
  v.expires_ms = 1'700'000'000'000ull + uint64_t(i);
  v.sig = Bytes(std::vector<uint8_t>(64, 0xAB));
  return v;
}

// Encodes with its entry, decodes with its entry, and checks both the value
// and the bytes of a second encoding.
template <class M>
void round_trip(const char* name, const M& m, std::function<std::vector<uint8_t>(const M&)> enc,
                std::function<p::Decoded<M>(std::span<const uint8_t>)> dec) {
  auto bytes = enc(m);
  // The computed length has to match the bytes really written, or a buffer sized from it would be
  // wrong.
  EXPECT_EQ(bytes.size(), encoded_len(m)) << name;
  // Equal capacity and size show that the buffer was given its final size at once and did not grow
  // while being filled.
  EXPECT_EQ(bytes.capacity(), bytes.size()) << name << ": one exact allocation";
  auto back = dec(bytes);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().to_string();
  EXPECT_TRUE(*back == m) << name;
  // Comparing the bytes as well catches a change that the equality operator of the type might not
  // see.
  EXPECT_EQ(hex(enc(*back)), hex(bytes)) << name;
}

TEST(RecordEntries, RecordsRoundTrip) {
  v1::HandshakePayload h;
  h.ed25519 = Bytes(std::vector<uint8_t>(32, 1));
  h.binding_sig = Bytes(std::vector<uint8_t>(64, 2));
  // Two characters of three bytes each: the name is 9 characters but 13 bytes long, so a length
  // counted in characters would fail.
  h.device_name = "laptop \xE7\x94\xB5\xE8\x84\x91";
  h.device_kind = -1;
  h.app_version = "1.1.27";
  h.protocol = 4;
  h.pair_token = Bytes::copy(std::string_view("tok"));
  h.pair_code = "123456";
  h.presence_only = true;
  // The voucher travels as bytes that are already encoded, so the payload's decoder hands them
  // back without looking inside.
  h.voucher = Bytes(p::encode_voucher(voucher(1)));
  h.pair_nonce = Bytes(std::vector<uint8_t>(32, 3));
  h.lang = "zh";
  h.features = {"voice", "files"};
  h.pair_pake = Bytes(std::vector<uint8_t>(33, 4));
  h.pair_proof = Bytes(std::vector<uint8_t>(32, 5));
  h.platform = "linux";
  h.edition = "pro";
  // The record type is spelled out because it can't be deduced through the std::function
  // parameters from plain function names; with it given, they convert implicitly.
  round_trip<v1::HandshakePayload>("HandshakePayload", h, p::encode_handshake_payload,
                                   p::decode_handshake_payload);
  round_trip<v1::HandshakePayload>("HandshakePayload default", {}, p::encode_handshake_payload,
                                   p::decode_handshake_payload);

  round_trip<v1::Voucher>("Voucher", voucher(7), p::encode_voucher, p::decode_voucher);

  v1::SyncGrant g;
  g.sync_key = Bytes(std::vector<uint8_t>(32, 9));
  // The default voucher in the middle encodes to zero bytes but still counts as an element: it
  // must come back in its place rather than vanish from the list.
  g.vouchers = {voucher(1), v1::Voucher{}, voucher(2)};
  g.link_secret = Bytes(std::vector<uint8_t>(10, 8));
  round_trip<v1::SyncGrant>("SyncGrant", g, p::encode_sync_grant, p::decode_sync_grant);

  v1::PushContent push;
  push.v = 1;
  push.kind = -3;
  push.computer_id = "ABCDEFGHIJKLMNOP";
  push.computer_name = "desk";
  push.session_id = "s1";
  push.title = "Claude";
  push.body = "Allow edit?";
  push.prompt_id = "p1";
  push.options = {"Yes", "No"};
  push.at_ms = 1'700'000'000'123ull;
  push.sig = Bytes(std::vector<uint8_t>(64, 7));
  round_trip<v1::PushContent>("PushContent", push, p::encode_push_content, p::decode_push_content);

  RandomEnvelopes rnd(11);
  for (int i = 0; i < 20; ++i) {
    round_trip<v1::SessionInfo>("SessionInfo", rnd.session(), p::encode_session_info,
                                p::decode_session_info);
    v1::SessionList list;
    list.sessions = {rnd.session(), rnd.session()};
    list.ended = {rnd.session()};
    list.device_id = rnd.text();
    round_trip<v1::SessionList>("SessionList", list, p::encode_session_list,
                                p::decode_session_list);
    auto e = rnd.envelope();
    round_trip<v1::Envelope>("Envelope", e, p::encode_envelope, p::decode_envelope_slice);
  }

  v1::WakeInfo w;
  w.interfaces.push_back({"eth0", Bytes(std::vector<uint8_t>(6, 0x11)),
                          Bytes(std::vector<uint8_t>(6, 0x22)), "192.168.1.4", 24, "192.168.1.255",
                          true});
  w.network_wake = 2;
  round_trip<v1::WakeInfo>("WakeInfo", w, p::encode_wake_info, p::decode_wake_info);
}

TEST(RecordEntries, ReadOnlyRecordsDecode) {
  // FsEntry: name "n", path "/n", kind 3, size 10, mtime 5, link "t", target kind 2, hidden.
  auto entry =
      p::decode_fs_entry(unhex("0a 01 6e 12 02 2f 6e 18 03 20 0a 28 05 32 01 74 38 02 40 01"));
  ASSERT_TRUE(entry.ok()) << entry.error().to_string();
  EXPECT_TRUE(*entry == (v1::FsEntry{"n", "/n", 3, 10, 5, "t", 2, true}));
  // A kind wider than 32 bits keeps its low 32 bits.
  auto wide = p::decode_fs_entry(unhex("18 87 80 80 80 10"));
  ASSERT_TRUE(wide.ok());
  // The five varint bytes stand for 2^32 + 7; cut to 32 bits, that leaves 7.
  EXPECT_EQ(wide->kind, 7u);

  auto voice = p::decode_voice_event(unhex("08 02 12 02 68 69 18 01 20 01 2a 01 6d"));
  ASSERT_TRUE(voice.ok()) << voice.error().to_string();
  EXPECT_TRUE(*voice == (v1::VoiceEvent{2, "hi", true, true, "m"}));
  // The byte ff never occurs in UTF-8, so a text of one byte is enough to be refused.
  auto bad = p::decode_voice_event(unhex("12 01 ff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(failure(bad.error()),
            "failed to decode Protobuf message: VoiceEvent.text: invalid string value: data is not "
            "UTF-8 encoded");
}

TEST(RecordEntries, NonCanonicalPushContentDoesNotComeBackByteForByte) {
  // kind 0 written out as 10 00: the signer's bytes cannot be rebuilt.
  auto sent = unhex("08 01 10 00 1a 01 63");
  auto r = p::decode_push_content(sent);
  ASSERT_TRUE(r.ok());
  // The kind of 0 is a default and is not written again, so 10 00 is gone and the result is two
  // bytes shorter than what was sent.
  EXPECT_EQ(hex(p::encode_push_content(*r)), "08 01 1a 01 63");
  auto canonical = unhex("08 01 10 02 1a 01 63 5a 02 ab cd");
  auto c = p::decode_push_content(canonical);
  ASSERT_TRUE(c.ok());
  auto unsigned_copy = *c;
  // An empty sig is left out entirely: the tag 5a, the length 02 and the bytes ab cd disappear,
  // and everything before them stays as it was.
  unsigned_copy.sig = Bytes();
  EXPECT_EQ(hex(p::encode_push_content(unsigned_copy)), "08 01 10 02 1a 01 63");
  EXPECT_EQ(hex(p::encode_push_content(*c)), hex(canonical));
}

}  // namespace
