/*
 * Turns bytes into percent-encoded text and back. Both decoders run the same loop and differ only
 * in what happens to a '%' without two hex digits after it: one copies it, the other gives up on
 * the whole text. The encoder writes a space as %20 and a plus as %2B, so its output survives the
 * decoders' rule that '+' means a space.
 */
#include "tamba-base/percent.hpp"

#include "tamba-base/hex.hpp"

namespace tamba {
namespace {

// The decoded bytes; nothing when `strict` and an escape is cut or bad.
std::optional<std::string> decode(std::string_view text, bool strict) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '%' && strict) {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void percent_encode_into(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    // A negative char would shift to a negative index into kHex. As unsigned, byte 0xC3 gives
    // digits 12 and 3, written "%C3".
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
}

std::string percent_encode_component(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode_into(out, bytes);
  return out;
}

// The dereference holds because the lenient mode never returns nullopt.
std::string percent_decode(std::string_view text) { return *decode(text, false); }

std::optional<std::string> percent_decode_strict(std::string_view text) {
  return decode(text, true);
}

}  // namespace tamba
