// One hexadecimal digit, as the decoders of hex, percent escapes and JSON
// escapes read it.
#pragma once

namespace tamba {

// 0-9, a-f and A-F as their value; -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tamba
