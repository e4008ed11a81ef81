// Row and summary hashes. SipHash-1-3 under the all-zero key over a byte
// stream is what the user interface compares, so the stream layout of each
// caller is part of the contract; the text hash is a cheap one for the region
// tracker's row comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tamba::term {

// Incremental SipHash-1-3 with a zero key; integers are fed little-endian.
class SipHasher {
 public:
  void write(const void* data, std::size_t len) noexcept;
  void write(std::string_view s) noexcept { write(s.data(), s.size()); }
  void u8(std::uint8_t v) noexcept { write(&v, 1); }
  void u16(std::uint16_t v) noexcept;
  void u32(std::uint32_t v) noexcept;
  void u64(std::uint64_t v) noexcept;
  // Text followed by one 0xFF byte, so adjacent texts cannot run together.
  void str(std::string_view s) noexcept {
    write(s);
    u8(0xFF);
  }
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept;

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

// The byte stream of a hash, gathered first and hashed in one pass: rows
// feed it a few bytes per cell, too little for each to pay a hasher call.
class HashBytes {
 public:
  void clear() { buf_.clear(); }
  void bytes(std::string_view s) { buf_.append(s); }
  void u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void str(std::string_view s) {
    bytes(s);
    u8(0xFF);
  }
  // The bytes of one cell of a row hash after its text: 0xFF, foreground,
  // background (4 bytes each), flags, underline (1 each), underline colour
  // (4), width (2). 17 bytes at `b`.
  static void cell_fields(char* b, std::uint32_t fg, std::uint32_t bg, std::uint8_t flags,
                          std::uint8_t ul, std::uint32_t ulc, std::uint16_t width) {
    b[0] = static_cast<char>(0xFF);
    put_le(b + 1, fg, 4);
    put_le(b + 5, bg, 4);
    b[9] = static_cast<char>(flags);
    b[10] = static_cast<char>(ul);
    put_le(b + 11, ulc, 4);
    put_le(b + 15, width, 2);
  }
  // One cell in one append: the text, its fields, the link and 0xFF.
  void cell(std::string_view text, std::uint32_t fg, std::uint32_t bg, std::uint8_t flags,
            std::uint8_t ul, std::uint32_t ulc, std::uint16_t width, std::string_view link) {
    const std::size_t at = buf_.size();
    buf_.resize(at + text.size() + link.size() + 18);
    char* b = buf_.data() + at;
    std::memcpy(b, text.data(), text.size());
    b += text.size();
    cell_fields(b, fg, bg, flags, ul, ulc, width);
    b += 17;
    if (!link.empty()) std::memcpy(b, link.data(), link.size());
    b[link.size()] = static_cast<char>(0xFF);
  }
  // A one-byte cell without a link whose 18 bytes after the text (fields,
  // empty link, 0xFF) were made before.
  void plain_cell(char ch, const char (&after)[18]) {
    const std::size_t at = buf_.size();
    buf_.resize(at + 19);
    buf_[at] = ch;
    std::memcpy(buf_.data() + at + 1, after, 18);
  }
  std::uint64_t finish() const {
    SipHasher h;
    h.write(buf_);
    return h.finish();
  }

 private:
  static void put_le(char* at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) at[i] = static_cast<char>(v >> (8 * i));
  }
  void le(std::uint64_t v, int n) {
    const std::size_t at = buf_.size();
    buf_.resize(at + static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      buf_[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  }
  std::string buf_;
};

// 0 for an empty text, an odd value otherwise, so 0 can stand for a blank row.
std::uint64_t term_row_text_hash(std::string_view text) noexcept;

}  // namespace tamba::term
