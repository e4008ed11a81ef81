#include "tamba-proto/payload/payload.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string_view>

#include "tamba-proto/wire/codec.hpp"

namespace tamba::proto {

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

// One-shot into a buffer of exactly `declared` bytes; the caller has
// checked `declared` against its limit. Content longer than that fails.
Result<std::vector<uint8_t>, PayloadUnpackError> decompress(const Bytes& packed,
                                                            uint32_t declared) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return PayloadUnpackError::text(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  std::vector<uint8_t> out(declared);
  size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), packed.data(), packed.size());
  if (ZSTD_isError(n)) return PayloadUnpackError::text(ZSTD_getErrorName(n));
  out.resize(n);  // never grows, so never reallocates
  return out;
}

// Decodes one UTF-8 sequence at `p`; returns its length, or 0 with `bad`
// set to the length of the invalid run (its longest valid beginning, at
// least one byte).
size_t utf8_sequence(const uint8_t* p, size_t n, size_t& bad) {
  uint8_t b = p[0];
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) {
      bad = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

std::string utf8_lossy(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t bad = 0;
    size_t len = utf8_sequence(p + i, n - i, bad);
    if (len) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

}  // namespace

std::string PayloadUnpackError::to_string() const {
  if (kind_ == Kind::TooLarge) return "output too large";
  return "bad compressed output: " + inner_;
}

Result<std::vector<uint8_t>, PayloadUnpackError> output_payload_unpack(const v1::Output& output) {
  if (output.compression != 1) return output.data.to_vector();
  if (output.raw_len > kMaxOutputLen) return PayloadUnpackError::too_large();
  return decompress(output.data, output.raw_len);
}

Result<v1::SnapshotHistory, PayloadUnpackError> snapshot_history_unpack(
    const v1::Snapshot& snapshot) {
  if (snapshot.packed.empty()) {
    v1::SnapshotHistory history;
    history.scrollback = snapshot.scrollback;
    history.region_history = snapshot.region_history;
    return history;
  }
  // A history declared over the limit is an error, not a reason to fall
  // back on the unpacked lines (which a packed snapshot leaves empty).
  if (snapshot.packed_len > kMaxSnapshotHistoryLen) return PayloadUnpackError::too_large();
  auto bytes = decompress(snapshot.packed, snapshot.packed_len);
  if (!bytes) return std::move(bytes).error();
  auto history = decode_snapshot_history(*bytes);
  if (!history) return PayloadUnpackError::text(history.error().to_string());
  return std::move(history).value();
}

Result<std::vector<std::string>, PayloadUnpackError> fs_tree_listing_unpack(
    const v1::FsTreeListing& listing) {
  std::vector<std::string> paths;
  if (listing.packed.empty()) return paths;
  if (listing.packed_len > kMaxFsTreeListingLen) return PayloadUnpackError::too_large();
  auto bytes = decompress(listing.packed, listing.packed_len);
  if (!bytes) return std::move(bytes).error();
  const uint8_t* p = bytes->data();
  size_t n = bytes->size();
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || p[i] == 0) {
      if (i > start) paths.push_back(utf8_lossy(p + start, i - start));
      start = i + 1;
    }
  }
  return paths;
}

Result<v1::SnapshotHistory, WireDecodeError> decode_snapshot_history(
    std::span<const uint8_t> input) {
  return decode_slice<v1::SnapshotHistory>(input);
}

}  // namespace tamba::proto
