// Identifier texts: the Crockford base32 form of a number, character filters
// that clean user input and identifiers before they are parsed, shown or put
// into a request path, and the first non-blank line of a program's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamba::core::server {

using u128 = unsigned __int128;

inline constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// One character per 5-bit group, from group end-1 down to first.
std::string crockford_text(u128 value, std::int32_t first, std::int32_t end);
// "-", ASCII letters and digits, at most n of them.
std::string keep_code_chars(std::string_view text, std::size_t n);
// Everything but control characters, at most n of them.
std::string keep_printable(std::string_view text, std::size_t n);
std::string keep_printable_all(std::string_view text);
std::string keep_alnum(std::string_view text);
std::string keep_digits(std::string_view text);

// Walks the lines of a text; `next` gives the next non-blank one, trimmed.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}
  std::optional<std::string> first_nonblank_line();

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace tamba::core::server
