// Byte-buffer entry points: one whole message in, one whole message out.
// Decodes copy everything they keep out of the borrowed input; encodes
// return a vector allocated once at the exact encoded size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba-proto/wire/error.hpp"

namespace tamba::proto {

// An append that would take the vector past 2^63 - 1 bytes.
struct EncodeError {
  uint64_t required = 0;
  uint64_t remaining = 0;
  std::string to_string() const;
  bool operator==(const EncodeError&) const = default;
};

template <class M>
using Decoded = Result<M, WireDecodeError>;

// ---- decodes of a whole message, recursion limit 100 ----

Decoded<v1::Envelope> decode_envelope_slice(std::span<const uint8_t> input);
Decoded<v1::HandshakePayload> decode_handshake_payload(std::span<const uint8_t> input);
Decoded<v1::SessionInfo> decode_session_info(std::span<const uint8_t> input);
Decoded<v1::SessionList> decode_session_list(std::span<const uint8_t> input);
Decoded<v1::PushContent> decode_push_content(std::span<const uint8_t> input);
Decoded<v1::Voucher> decode_voucher(std::span<const uint8_t> input);
Decoded<v1::SyncGrant> decode_sync_grant(std::span<const uint8_t> input);
Decoded<v1::WakeInfo> decode_wake_info(std::span<const uint8_t> input);
Decoded<v1::FsEntry> decode_fs_entry(std::span<const uint8_t> input);
Decoded<v1::VoiceEvent> decode_voice_event(std::span<const uint8_t> input);
// Every field is skipped, but each key and field must be well-formed.
Result<Unit, WireDecodeError> decode_empty_record(std::span<const uint8_t> input);

// Reads one length-prefixed AgentEvent from the front of `cursor` and moves
// the cursor past it. On failure the cursor stays where reading stopped.
Decoded<v1::AgentEvent> decode_agent_event(std::span<const uint8_t>& cursor);

// ---- encodes into a new vector of exactly the encoded size ----

std::vector<uint8_t> encode_envelope(const v1::Envelope& m);
std::vector<uint8_t> encode_handshake_payload(const v1::HandshakePayload& m);
std::vector<uint8_t> encode_session_info(const v1::SessionInfo& m);
std::vector<uint8_t> encode_session_list(const v1::SessionList& m);
std::vector<uint8_t> encode_push_content(const v1::PushContent& m);
std::vector<uint8_t> encode_voucher(const v1::Voucher& m);
std::vector<uint8_t> encode_sync_grant(const v1::SyncGrant& m);
std::vector<uint8_t> encode_wake_info(const v1::WakeInfo& m);
std::vector<uint8_t> encode_fs_read_request(const v1::FsReadRequest& m);
std::vector<uint8_t> encode_fs_write_request(const v1::FsWriteRequest& m);
// No bytes, and no allocation.
std::vector<uint8_t> encode_empty_record();

// Appends the event's size as a varint and then its fields; nothing is
// appended on failure.
Result<void, EncodeError> encode_agent_event_delimited(const v1::AgentEvent& m,
                                                       std::vector<uint8_t>& out);

}  // namespace tamba::proto
