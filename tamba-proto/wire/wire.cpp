/*
 * Reads and writes the Protobuf wire format beneath the message codecs, and gives decode errors
 * their text. Reading moves r.pos towards r.end; a step that fails stores its error in the Reader
 * and returns false, which callers pass straight up while context adds the names on the way.
 * Writing is done in two passes, first lengths and then bytes, so map_field_len and write_map must
 * agree to the byte. A budget that shrinks with each level bounds how deep nested input can
 * recurse.
 */
#include "tamba-proto/wire/wire.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamba::proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

std::string WireDecodeError::description() const {
  switch (kind_) {
    case Kind::InvalidVarint:
      return "invalid varint";
    case Kind::RecursionLimit:
      return "recursion limit reached";
    case Kind::InvalidWireTypeValue:
      return "invalid wire type value: " + std::to_string(value_);
    case Kind::InvalidKey:
      return "invalid key value: " + std::to_string(value_);
    case Kind::InvalidTag:
      return "invalid tag value: 0";
    case Kind::WireTypeMismatch:
      return "invalid wire type: " + std::string(wire_type_name(actual_)) + " (expected " +
             std::string(wire_type_name(expected_)) + ")";
    case Kind::BufferUnderflow:
      return "buffer underflow";
    case Kind::DelimitedLengthExceeded:
      return "delimited length exceeded";
    case Kind::UnexpectedEndGroup:
      return "unexpected end group tag";
    case Kind::InvalidString:
      return "invalid string value: data is not UTF-8 encoded";
  }
  return "unknown error";
}

std::string WireDecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const Context& c : context_) {
    text.append(c.message);
    text.push_back('.');
    text.append(c.field);
    text.append(": ");
  }
  text += description();
  return text;
}

}  // namespace tamba::proto

namespace tamba::proto::wire {

// Returns false so that a reader can store the error and leave in one return statement.
bool fail(Reader& r, WireDecodeError::Kind kind, uint64_t value) {
  r.error = std::make_unique<WireDecodeError>(kind, value);
  return false;
}

bool fail_mismatch(Reader& r, uint32_t actual, uint32_t expected) {
  r.error = std::make_unique<WireDecodeError>(
      WireDecodeError::mismatch(static_cast<WireType>(actual), static_cast<WireType>(expected)));
  return false;
}

// Also returns false, so a caller can add its names and pass the failure on in one statement.
bool context(Reader& r, std::string_view message, std::string_view field) {
  if (r.error) r.error->push_context(message, field);
  return false;
}

void unreachable(const char* what, uint32_t tag) {
  std::fprintf(stderr, "internal error: entered unreachable code: %s%u\n", what, tag);
  std::abort();
}

// Seven bits per byte, lowest group first: AC 02 gives 0x2C | 2 << 7 = 300. r.pos and out change
// only on success.
bool read_varint_slow(Reader& r, uint64_t& out) {
  const uint8_t* p = r.pos;
  size_t n = r.remaining();
  // Must precede the look at r.end[-1], which needs at least one byte of input.
  if (n == 0) return fail(r, WireDecodeError::Kind::InvalidVarint);
  // When the varint surely ends inside the input, no bound test per byte.
  size_t limit = (n >= 10 || (r.end[-1] & 0x80) == 0) ? 10 : n;
  uint64_t v = 0;
  for (size_t i = 0; i < limit; ++i) {
    uint8_t b = p[i];
    // Nine bytes have supplied 63 bits, so the tenth may hold only bit 63; a larger value or a
    // further continuation bit would overflow 64 bits.
    if (i == 9) {
      if (b > 1) return fail(r, WireDecodeError::Kind::InvalidVarint);
      v |= uint64_t(b) << 63;
      r.pos = p + 10;
      out = v;
      return true;
    }
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      r.pos = p + i + 1;
      out = v;
      return true;
    }
  }
  // Reached when fewer than ten bytes were left and each had its continuation bit set, so the
  // input ends inside the varint.
  return fail(r, WireDecodeError::Kind::InvalidVarint);
}

// Splits a key into tag and wire type: 0x12 is tag 2 with wire type 2. The outputs are written
// only once every check has passed.
bool read_key_slow(Reader& r, uint32_t& tag, uint32_t& wire_type) {
  uint64_t key;
  if (!read_varint(r, key)) return false;
  if (key > 0xFFFFFFFFull) return fail(r, WireDecodeError::Kind::InvalidKey, key);
  uint32_t wt = static_cast<uint32_t>(key & 7);
  if (wt > 5) return fail(r, WireDecodeError::Kind::InvalidWireTypeValue, wt);
  uint32_t t = static_cast<uint32_t>(key >> 3);
  if (t == 0) return fail(r, WireDecodeError::Kind::InvalidTag);
  tag = t;
  wire_type = wt;
  return true;
}

static bool skip_bytes(Reader& r, uint64_t n) {
  // Compares with what is left instead of adding to r.pos, so a huge length from the input cannot
  // overflow the pointer.
  if (n > r.remaining()) return fail(r, WireDecodeError::Kind::BufferUnderflow);
  r.pos += n;
  return true;
}

// Steps over one field whose key has already been read. The tag matters only for a group, which
// has no length and ends at the end-group key with the same tag.
bool skip_field(Reader& r, uint32_t wire_type, uint32_t tag, uint32_t budget) {
  if (budget == 0) return fail(r, WireDecodeError::Kind::RecursionLimit);
  switch (wire_type) {
    case kVarint: {
      uint64_t v;
      return read_varint(r, v);
    }
    case kSixtyFourBit:
      return skip_bytes(r, 8);
    case kThirtyTwoBit:
      return skip_bytes(r, 4);
    case kLengthDelimited: {
      uint64_t len;
      if (!read_varint(r, len)) return false;
      return skip_bytes(r, len);
    }
    case kStartGroup:
      for (;;) {
        uint32_t inner_tag, inner_wt;
        if (!read_key(r, inner_tag, inner_wt)) return false;
        if (inner_wt == kEndGroup) {
          if (inner_tag != tag) return fail(r, WireDecodeError::Kind::UnexpectedEndGroup);
          return true;
        }
        // Every field inside a group costs a level, even a plain number: with a budget of 1 an
        // empty group passes, but a group holding one varint fails with RecursionLimit.
        if (!skip_field(r, inner_wt, inner_tag, budget - 1)) return false;
      }
    default:  // an end group with no group open
      return fail(r, WireDecodeError::Kind::UnexpectedEndGroup);
  }
}

// Accepts only shortest-form sequences up to U+10FFFF without surrogates. Each branch tests left
// before it looks at continuation bytes, so nothing past the end is read.
bool valid_utf8(const uint8_t* p, size_t n) noexcept {
  const uint8_t* end = p + n;
  while (p < end) {
    // ASCII runs eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set high bit in any of the eight bytes means non-ASCII; the byte-wise code below then
      // finds where it is.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    // The eight-byte steps can land exactly on the end, where reading *p would be out of bounds.
    if (p == end) break;
    uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    size_t left = static_cast<size_t>(end - p);
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (b == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (b == 0xED && p[1] > 0x9F) return false;  // surrogates
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      if (b == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (b == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Takes both encodings of a repeated field: one varint per key, or a packed run, where 03 01 AC 02
// is three bytes holding 1 and 300. Values keep their low 32 bits, and those appended before a
// failure stay in out.
bool read_repeated_uint32(Reader& r, uint32_t wt, std::vector<uint32_t>& out) {
  if (wt == kVarint) {
    uint64_t v;
    if (!read_varint(r, v)) return false;
    out.push_back(static_cast<uint32_t>(v));
    return true;
  }
  if (wt != kLengthDelimited) return fail_mismatch(r, wt, kVarint);
  uint64_t len;
  if (!read_length(r, len)) return false;
  const uint8_t* run_end = r.pos + len;
  while (r.pos < run_end) {
    uint64_t v;
    if (!read_varint(r, v)) return false;
    out.push_back(static_cast<uint32_t>(v));
  }
  // The varint reader is bounded by the whole input, not by the run, so the last value may have
  // crossed run_end.
  if (r.pos != run_end) return fail(r, WireDecodeError::Kind::DelimitedLengthExceeded);
  return true;
}

// Reads one map entry, a small message with the key as field 1 and the value as field 2; a field
// that is absent leaves its string empty.
bool read_map_entry(Reader& r, uint32_t wt, uint32_t budget, StringMap& out) {
  if (wt != kLengthDelimited) return fail_mismatch(r, wt, kLengthDelimited);
  if (budget == 0) return fail(r, WireDecodeError::Kind::RecursionLimit);
  --budget;
  std::string key, value;
  uint64_t len;
  if (!read_length(r, len)) return false;
  const uint8_t* entry_end = r.pos + len;
  while (r.pos < entry_end) {
    uint32_t tag, field_wt;
    if (!read_key(r, tag, field_wt)) return false;
    bool ok = tag == 1   ? read_string(r, field_wt, key)
              : tag == 2 ? read_string(r, field_wt, value)
                         : skip_field(r, field_wt, tag, budget);
    if (!ok) return false;
  }
  if (r.pos != entry_end) return fail(r, WireDecodeError::Kind::DelimitedLengthExceeded);
  // Done only after the whole entry has been read, so a failed entry leaves the map as it was. A
  // repeated key takes the later value.
  out.insert_or_assign(std::move(key), std::move(value));
  return true;
}

// Empty strings are left out, just as write_map leaves them out. The 1 is the single key byte,
// 0x0A or 0x12: "ab" with "c" takes 1 + 3 + 1 + 2 = 7 bytes.
static size_t map_entry_len(const std::string& key, const std::string& value) noexcept {
  size_t e = 0;
  if (!key.empty()) e += 1 + delimited_len(key.size());
  if (!value.empty()) e += 1 + delimited_len(value.size());
  return e;
}

size_t map_field_len(uint32_t tag, const StringMap& map) noexcept {
  // Each entry is a field of its own, so the key is counted once per entry.
  size_t n = map.size() * key_len(tag);
  for (const auto& [k, v] : map) n += delimited_len(map_entry_len(k, v));
  return n;
}

// Has no bound to check against: p must have room for map_field_len bytes. key holds the field's
// encoded key, repeated before each entry.
uint8_t* write_map(const uint8_t* key, size_t key_size, const StringMap& map, uint8_t* p) noexcept {
  for (const auto& [k, v] : map) {
    p = write_raw(key, key_size, p);
    p = write_varint(map_entry_len(k, v), p);
    if (!k.empty()) {
      *p++ = 0x0A;
      p = write_delimited(k.data(), k.size(), p);
    }
    if (!v.empty()) {
      *p++ = 0x12;
      p = write_delimited(v.data(), v.size(), p);
    }
  }
  return p;
}

// Counts the adjacent length-delimited fields with this tag without moving r.pos, which must stand
// just after the first one's key. For tag 1, the bytes 01 61 0A 02 62 63 12 count as 2.
size_t count_run(const Reader& r, uint32_t tag) noexcept {
  uint8_t key[5];
  const size_t key_size =
      static_cast<size_t>(write_varint((uint64_t(tag) << 3) | kLengthDelimited, key) - key);
  const uint8_t* p = r.pos;
  size_t n = 0;
  for (;;) {
    uint64_t len = 0;
    unsigned shift = 0;
    while (p < r.end && (*p & 0x80) && shift < 63) {
      len |= uint64_t(*p++ & 0x7f) << shift;
      shift += 7;
    }
    // The length is cut off or longer than ten bytes; the fields counted so far still stand, and
    // no error is set.
    if (p == r.end || (*p & 0x80)) return n;
    len |= uint64_t(*p++) << shift;
    // Tested before the count goes up, so a field whose content is cut short is not included.
    if (len > static_cast<size_t>(r.end - p)) return n;
    p += len;
    ++n;
    if (static_cast<size_t>(r.end - p) < key_size || std::memcmp(p, key, key_size) != 0) return n;
    p += key_size;
  }
}

}  // namespace tamba::proto::wire
