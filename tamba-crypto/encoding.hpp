// Text forms of bytes: hexadecimal, RFC 4648 base32 and base64. (UTF-8
// reading and trimming are the base module's, tamba-base/text.hpp.)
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

}  // namespace tamba::crypto
