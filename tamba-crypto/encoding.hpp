// Text forms of bytes (hexadecimal, RFC 4648 base32 and base64) and the
// small text helpers the key and code parsers share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamba::crypto {

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Upper- or lower-case digits; nothing on an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// RFC 4648 base32, upper-case alphabet, no padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);

enum class Base64 { standard_padded, url_unpadded };
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant);
// Strict: only the variant's alphabet (and its padding), no white space,
// unused trailing bits must be zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant);

// Removes Unicode white space (the White_Space property) from both ends of
// UTF-8 text. Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_white_space(std::string_view text);

// Decodes the UTF-8 sequence that starts at byte `i` (< size) into `cp`;
// returns its length, or 0 when the bytes there are not well-formed.
std::size_t utf8_next(std::string_view text, std::size_t i, char32_t& cp);

// True when the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view text);

}  // namespace tamba::crypto
