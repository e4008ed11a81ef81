/*
 * Turns Envelopes into length-prefixed frames and back. Inbound, envelope_frame_decode leaves the
 * ReadBuffer unconsumed until a whole frame is held, then splits it off for decode_envelope.
 * Outbound, envelope_frame_encode settles the sizes before it appends the header, and
 * encode_envelope_buf appends the body behind it. Failures on either path come back as a
 * FrameError.
 */
#include "tamba-proto/frame/codec.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tamba-proto/wire/codec.hpp"
#include "tamba-proto/wire/wire.hpp"

namespace tamba::proto {

namespace {

constexpr uint64_t kMaxBufferLen = uint64_t(std::numeric_limits<int64_t>::max());
constexpr char kFrameTooLarge[] = "frame too large";

}  // namespace

std::string FrameError::to_string() const {
  // The inner errors are tested before the kind, because both kinds of inner error are stored
  // under InvalidData with text_ left empty.
  if (decode_) return decode_->to_string();
  if (encode_) return encode_->to_string();
  if (kind_ == Kind::Io) return io_.message();
  return text_;
}

size_t envelope_encoded_len(const v1::Envelope& envelope) { return encoded_len(envelope); }

Result<v1::Envelope, WireDecodeError> decode_envelope(Bytes frame) {
  return decode<v1::Envelope>(std::move(frame));
}

void envelope_encode_raw(const v1::Envelope& envelope, std::vector<uint8_t>& out) {
  encode_append(envelope, out);
}

Result<void, EncodeError> encode_envelope_buf(const v1::Envelope& envelope,
                                              std::vector<uint8_t>& out) {
  uint64_t required = envelope_encoded_len(envelope);
  uint64_t remaining = kMaxBufferLen - out.size();
  if (required > remaining) return EncodeError{required, remaining};
  envelope_encode_raw(envelope, out);
  return Unit{};
}

v1::Envelope envelope_from_body(v1::Envelope::Body body) {
  v1::Envelope envelope;
  envelope.body = std::move(body);
  return envelope;
}

Result<std::optional<v1::Envelope>, FrameError> envelope_frame_decode(ReadBuffer& buffer) {
  size_t held = buffer.size();
  if (held < 4) return std::optional<v1::Envelope>();
  const uint8_t* p = buffer.data();
  uint32_t n = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  // Must come before the reserve below, or the announced length alone would decide how much memory
  // is taken.
  if (n > kMaxFrameLen) return FrameError(FrameError::Kind::InvalidData, kFrameTooLarge);
  // A header of 00 00 01 02 gives n = 258 and whole = 262; with 100 bytes held, 162 are missing.
  size_t whole = size_t(n) + 4;
  if (held < whole) {
    size_t missing = whole - held;
    if (buffer.spare() < missing) buffer.reserve(missing);
    return std::optional<v1::Envelope>();
  }
  buffer.advance(4);
  auto envelope = decode_envelope(buffer.split_to(n));
  if (!envelope) return FrameError(std::move(envelope).error());
  return std::optional<v1::Envelope>(std::move(envelope).value());
}

Result<void, FrameError> envelope_frame_encode(v1::Envelope envelope,
                                               std::vector<uint8_t>& buffer) {
  // Every check comes before the first byte, so a failure leaves no torn frame.
  size_t n = envelope_encoded_len(envelope);
  if (n > kMaxFrameLen) return FrameError(FrameError::Kind::InvalidInput, kFrameTooLarge);
  uint64_t whole = uint64_t(n) + 4;
  uint64_t room = kMaxBufferLen - buffer.size();
  // The error speaks of the body alone, so the header's 4 bytes come off the room, down to 0 when
  // not even they fit.
  if (whole > room) return FrameError(EncodeError{n, room < 4 ? 0 : room - 4});
  // Doubling keeps a row of small frames from reallocating each time: with 8100 of 8192 bytes
  // used, a 200-byte frame reserves max(8300, 16384).
  if (buffer.capacity() - buffer.size() < whole) {
    buffer.reserve(std::max<size_t>(buffer.size() + whole, buffer.capacity() * 2));
  }
  uint8_t header[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  buffer.insert(buffer.end(), header, header + 4);
  auto written = encode_envelope_buf(envelope, buffer);
  if (!written) {
    // Takes the header back off, so the buffer ends where it did before the call.
    buffer.resize(buffer.size() - 4);
    return FrameError(std::move(written).error());
  }
  return Unit{};
}

}  // namespace tamba::proto
