// Character filters that clean user input and identifiers before they are
// parsed, shown, put into a request path or a reply header, and the first
// non-blank line of a program's output. Invalid UTF-8 is never copied.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamba {

// "-", ASCII letters and digits, at most n of them.
std::string keep_code_chars(std::string_view text, std::size_t n);
// Everything but control characters, at most n of them.
std::string keep_printable(std::string_view text, std::size_t n);
std::string keep_printable_all(std::string_view text);
std::string keep_alnum(std::string_view text);
std::string keep_digits(std::string_view text);

// Walks the lines of a text; each call gives the next non-blank one, trimmed.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}
  std::optional<std::string> first_nonblank_line();

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace tamba
