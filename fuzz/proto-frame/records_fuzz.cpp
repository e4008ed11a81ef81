// Any input through one record decoder (chosen by the first byte): an
// accepted record re-encodes to exactly its size, decodes to an equal
// value and re-encodes to the same bytes (map pairs aside). The delimited
// AgentEvent reader, the voice stream and the payload unpackers run on the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tamba-proto/entry/entry.hpp"
#include "tamba-proto/entry/voice.hpp"
#include "tamba-proto/payload/payload.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace p = tamba::proto;
namespace v1 = tamba::proto::v1;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Map pairs come out in the map's own order, which a second decode need
// not repeat; sizes and values still agree.
template <class M>
bool order_free(const M&) {
  return true;
}
template <>
bool order_free(const v1::Envelope& e) {
  const auto* s = e.body.settings();
  return !s || s->values.size() < 2;
}

template <class M, class Dec, class Enc>
void record(std::span<const uint8_t> in, Dec dec, Enc enc) {
  auto r = dec(in);
  if (!r) {
    check(!r.error().to_string().empty());
    return;
  }
  std::vector<uint8_t> once = enc(*r);
  check(once.size() == encoded_len(*r) && once.capacity() == once.size());
  auto again = dec(once);
  check(again.ok() && *again == *r);
  std::vector<uint8_t> twice = enc(*again);
  check(twice.size() == once.size());
  if (order_free(*r)) check(twice == once);
}

template <class M>
void record(std::span<const uint8_t> in, p::Decoded<M> (*dec)(std::span<const uint8_t>)) {
  record<M>(in, dec, [](const M& m) { return p::encode(m); });
}

// Unpacks only what a fuzz run can afford; above the limit it must refuse.
bool affordable(uint32_t declared, uint32_t limit) {
  return declared <= (1u << 20) || declared > limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // clang-format off
  switch (data[0] % 16) {
    case 0: record<v1::Envelope>(in, p::decode_envelope_slice, p::encode_envelope); break;
    case 1: record<v1::HandshakePayload>(in, p::decode_handshake_payload, p::encode_handshake_payload); break;
    case 2: record<v1::SessionInfo>(in, p::decode_session_info, p::encode_session_info); break;
    case 3: record<v1::SessionList>(in, p::decode_session_list, p::encode_session_list); break;
    case 4: record<v1::PushContent>(in, p::decode_push_content, p::encode_push_content); break;
    case 5: record<v1::Voucher>(in, p::decode_voucher, p::encode_voucher); break;
    case 6: record<v1::SyncGrant>(in, p::decode_sync_grant, p::encode_sync_grant); break;
    case 7: record<v1::WakeInfo>(in, p::decode_wake_info, p::encode_wake_info); break;
    case 8: record<v1::FsEntry>(in, p::decode_fs_entry); break;
    case 9: record<v1::VoiceEvent>(in, p::decode_voice_event); break;
    case 10: {
      // The empty record accepts exactly what any whole-message decode of
      // a field-less message accepts.
      auto r = p::decode_empty_record(in);
      auto as_message = p::decode_slice<v1::EmptyRecord>(in);
      check(r.ok() == as_message.ok());
      if (!r) check(r.error() == as_message.error());
      break;
    }
    case 11: {
      std::span<const uint8_t> cursor = in;
      std::vector<uint8_t> block;
      while (!cursor.empty()) {
        size_t before = cursor.size();
        auto r = p::decode_agent_event(cursor);
        check(cursor.size() <= before);
        if (!r) break;
        check(cursor.size() < before);
        check(p::encode_agent_event_delimited(*r, block).ok());
      }
      std::span<const uint8_t> back = block;
      while (!back.empty()) check(p::decode_agent_event(back).ok());
      break;
    }
    case 12: {
      std::vector<uint8_t> buffer(in.begin(), in.end());
      for (int i = 0; i < 2; ++i) {
        size_t before = buffer.size();
        auto r = p::take_voice_events(buffer);
        check(buffer.size() <= before);
        if (!r) check(buffer.size() == before);
      }
      break;
    }
    case 13: {
      auto o = p::decode_slice<v1::Output>(in);
      if (o && (o->compression != 1 || affordable(o->raw_len, p::kMaxOutputLen))) {
        auto r = p::output_payload_unpack(*o);
        if (r) check(o->compression != 1 ? *r == o->data.to_vector() : r->size() <= o->raw_len);
      }
      break;
    }
    case 14: {
      auto s = p::decode_slice<v1::Snapshot>(in);
      if (s && (s->packed.empty() || affordable(s->packed_len, p::kMaxSnapshotHistoryLen))) {
        auto r = p::snapshot_history_unpack(*s);
        if (!r) check(!r.error().to_string().empty());
      }
      break;
    }
    default: {
      auto l = p::decode_slice<v1::FsTreeListing>(in);
      if (l && (l->packed.empty() || affordable(l->packed_len, p::kMaxFsTreeListingLen))) {
        auto r = p::fs_tree_listing_unpack(*l);
        if (r) {
          for (const auto& path : *r) {
            check(!path.empty() && path.find('\0') == std::string::npos);
            check(tamba::proto::wire::valid_utf8(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
          }
        }
      }
      break;
    }
  }
  // clang-format on
  return 0;
}
