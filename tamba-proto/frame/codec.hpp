// The local daemon socket's frames: a 4-byte big-endian length N, then N
// bytes of one encoded Envelope, N at most 16,777,216.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-proto/entry/entry.hpp"
#include "tamba-proto/frame/buffer.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba-proto/wire/bytes.hpp"
#include "tamba-proto/wire/error.hpp"

namespace tamba::proto {

inline constexpr uint32_t kMaxFrameLen = 1u << 24;

// The connection's I/O error: a kind, and a fixed text or an inner error.
class FrameError {
 public:
  enum class Kind : uint8_t {
    InvalidData,   // what was read is not a frame
    InvalidInput,  // what was to be written cannot be a frame
    Other,
    Io,  // the socket itself failed
  };

  FrameError() = default;
  FrameError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit FrameError(WireDecodeError inner)
      : kind_(Kind::InvalidData), decode_(std::move(inner)) {}
  explicit FrameError(EncodeError inner) : kind_(Kind::InvalidData), encode_(inner) {}
  explicit FrameError(std::error_code io) : kind_(Kind::Io), io_(io) {}

  Kind kind() const noexcept { return kind_; }
  const std::optional<WireDecodeError>& decode_error() const noexcept { return decode_; }
  const std::optional<EncodeError>& encode_error() const noexcept { return encode_; }
  std::error_code io() const noexcept { return io_; }
  // The fixed text, or the inner error's own text.
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Other;
  std::string text_;
  std::optional<WireDecodeError> decode_;
  std::optional<EncodeError> encode_;
  std::error_code io_;
};

// The exact number of bytes encode_envelope_buf appends.
size_t envelope_encoded_len(const v1::Envelope& envelope);

// A whole Envelope from one frame's bytes; bytes fields share `frame`.
Result<v1::Envelope, WireDecodeError> decode_envelope(Bytes frame);

// Appends exactly envelope_encoded_len bytes: stream when not 0, then the
// body member when one is set. Cannot fail.
void envelope_encode_raw(const v1::Envelope& envelope, std::vector<uint8_t>& out);

// Appends the Envelope's fields; nothing is appended on failure.
Result<void, EncodeError> encode_envelope_buf(const v1::Envelope& envelope,
                                              std::vector<uint8_t>& out);

// An Envelope on stream 0 carrying `body`.
v1::Envelope envelope_from_body(v1::Envelope::Body body);

// One Envelope off the front of `buffer`, or nullopt when more bytes are
// needed. A frame that fails to decode is consumed all the same; a length
// above the limit is left in place.
Result<std::optional<v1::Envelope>, FrameError> envelope_frame_decode(ReadBuffer& buffer);

// Appends one frame; on failure nothing is written.
Result<void, FrameError> envelope_frame_encode(v1::Envelope envelope, std::vector<uint8_t>& buffer);

}  // namespace tamba::proto
