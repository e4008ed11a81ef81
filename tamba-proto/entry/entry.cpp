#include "tamba-proto/entry/entry.hpp"

#include <limits>

#include "tamba-proto/wire/codec.hpp"
#include "tamba-proto/wire/wire.hpp"

namespace tamba::proto {

namespace {

// The length prefix of a delimited record counts as one nesting level.
constexpr uint32_t kDelimitedRecordLimit = wire::kRecursionLimit - 1;
constexpr uint64_t kMaxBufferLen = uint64_t(std::numeric_limits<int64_t>::max());

template <class M>
std::vector<uint8_t> encode_exact(const M& m) {
  std::vector<uint8_t> out;
  size_t n = encoded_len(m);
  if (n == 0) return out;
  out.reserve(n);
  out.resize(n);
  uint8_t* end = write_fields(m, out.data());
  if (end != out.data() + n) wire::unreachable("size and written bytes differ", 0);
  return out;
}

}  // namespace

std::string EncodeError::to_string() const {
  return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
         std::to_string(required) + ", remaining: " + std::to_string(remaining) + ")";
}

Decoded<v1::Envelope> decode_envelope_slice(std::span<const uint8_t> input) {
  return decode_slice<v1::Envelope>(input);
}
Decoded<v1::HandshakePayload> decode_handshake_payload(std::span<const uint8_t> input) {
  return decode_slice<v1::HandshakePayload>(input);
}
Decoded<v1::SessionInfo> decode_session_info(std::span<const uint8_t> input) {
  return decode_slice<v1::SessionInfo>(input);
}
Decoded<v1::SessionList> decode_session_list(std::span<const uint8_t> input) {
  return decode_slice<v1::SessionList>(input);
}
Decoded<v1::PushContent> decode_push_content(std::span<const uint8_t> input) {
  return decode_slice<v1::PushContent>(input);
}
Decoded<v1::Voucher> decode_voucher(std::span<const uint8_t> input) {
  return decode_slice<v1::Voucher>(input);
}
Decoded<v1::SyncGrant> decode_sync_grant(std::span<const uint8_t> input) {
  return decode_slice<v1::SyncGrant>(input);
}
Decoded<v1::WakeInfo> decode_wake_info(std::span<const uint8_t> input) {
  return decode_slice<v1::WakeInfo>(input);
}
Decoded<v1::FsEntry> decode_fs_entry(std::span<const uint8_t> input) {
  return decode_slice<v1::FsEntry>(input);
}
Decoded<v1::VoiceEvent> decode_voice_event(std::span<const uint8_t> input) {
  return decode_slice<v1::VoiceEvent>(input);
}

Result<Unit, WireDecodeError> decode_empty_record(std::span<const uint8_t> input) {
  wire::Reader r{input.data(), input.data() + input.size()};
  while (r.pos < r.end) {
    uint32_t tag, wt;
    if (!wire::read_key(r, tag, wt) || !wire::skip_field(r, wt, tag, wire::kRecursionLimit))
      return std::move(*r.error);
  }
  return Unit{};
}

Decoded<v1::AgentEvent> decode_agent_event(std::span<const uint8_t>& cursor) {
  wire::Reader r{cursor.data(), cursor.data() + cursor.size()};
  v1::AgentEvent event;
  bool ok = wire::read_body(r, event, kDelimitedRecordLimit);
  cursor = cursor.subspan(static_cast<size_t>(r.pos - cursor.data()));
  if (!ok) return std::move(*r.error);
  return event;
}

std::vector<uint8_t> encode_envelope(const v1::Envelope& m) { return encode_exact(m); }
std::vector<uint8_t> encode_handshake_payload(const v1::HandshakePayload& m) {
  return encode_exact(m);
}
std::vector<uint8_t> encode_session_info(const v1::SessionInfo& m) { return encode_exact(m); }
std::vector<uint8_t> encode_session_list(const v1::SessionList& m) { return encode_exact(m); }
std::vector<uint8_t> encode_push_content(const v1::PushContent& m) { return encode_exact(m); }
std::vector<uint8_t> encode_voucher(const v1::Voucher& m) { return encode_exact(m); }
std::vector<uint8_t> encode_sync_grant(const v1::SyncGrant& m) { return encode_exact(m); }
std::vector<uint8_t> encode_wake_info(const v1::WakeInfo& m) { return encode_exact(m); }
std::vector<uint8_t> encode_fs_read_request(const v1::FsReadRequest& m) { return encode_exact(m); }
std::vector<uint8_t> encode_fs_write_request(const v1::FsWriteRequest& m) {
  return encode_exact(m);
}
std::vector<uint8_t> encode_empty_record() { return {}; }

Result<void, EncodeError> encode_agent_event_delimited(const v1::AgentEvent& m,
                                                       std::vector<uint8_t>& out) {
  uint64_t size = encoded_len(m);
  uint64_t required = size + wire::varint_len(size);
  uint64_t remaining = kMaxBufferLen - out.size();
  if (required > remaining) return EncodeError{required, remaining};
  size_t at = out.size();
  out.resize(at + required);
  uint8_t* p = wire::write_varint(size, out.data() + at);
  write_fields(m, p);
  return Unit{};
}

}  // namespace tamba::proto
