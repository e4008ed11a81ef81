// Unpacking of the payloads the computer may compress with zstd. Every
// declared unpacked size is checked against its limit before anything is
// allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba-proto/wire/error.hpp"

namespace tamba::proto {

inline constexpr uint32_t kMaxOutputLen = 1u << 24;
inline constexpr uint32_t kMaxSnapshotHistoryLen = 1u << 26;
inline constexpr uint32_t kMaxFsTreeListingLen = 1u << 24;

class PayloadUnpackError {
 public:
  enum class Kind : uint8_t { TooLarge, Text };

  static PayloadUnpackError too_large() { return PayloadUnpackError(Kind::TooLarge, {}); }
  static PayloadUnpackError text(std::string inner) {
    return PayloadUnpackError(Kind::Text, std::move(inner));
  }

  Kind kind() const noexcept { return kind_; }
  // The failure's own text, for the text case.
  const std::string& inner() const noexcept { return inner_; }
  // "output too large", or "bad compressed output: " and the inner text.
  std::string to_string() const;

  bool operator==(const PayloadUnpackError&) const = default;

 private:
  PayloadUnpackError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

// `data` as it was sent unless `compression` is 1, then its unpacked bytes.
Result<std::vector<uint8_t>, PayloadUnpackError> output_payload_unpack(const v1::Output& output);

// The packed history when there is one, else the snapshot's own lines
// (sharing their buffers).
Result<v1::SnapshotHistory, PayloadUnpackError> snapshot_history_unpack(
    const v1::Snapshot& snapshot);

// The listing's paths, split at zero bytes, empty parts dropped, invalid
// UTF-8 replaced by U+FFFD.
Result<std::vector<std::string>, PayloadUnpackError> fs_tree_listing_unpack(
    const v1::FsTreeListing& listing);

// One whole SnapshotHistory from a byte range; the result owns copies.
Result<v1::SnapshotHistory, WireDecodeError> decode_snapshot_history(
    std::span<const uint8_t> input);

}  // namespace tamba::proto
