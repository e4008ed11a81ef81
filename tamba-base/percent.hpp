// Percent-encoding of URL components and form values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamba {

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) kept, every other byte as %XX.
std::string percent_encode_component(std::string_view bytes);
void percent_encode_into(std::string& out, std::string_view bytes);

// '+' as a space and %XX as its byte, giving raw bytes. A '%' without two
// hex digits behind it is kept as it is.
std::string percent_decode(std::string_view text);

// The same, but a '%' without two hex digits behind it refuses the text.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace tamba
