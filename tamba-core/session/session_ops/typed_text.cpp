/*
 * Normalises line ends, then decodes and re-encodes the text one code point at a time, so the
 * filter judges characters rather than raw bytes; paste encoding comes last, on the filtered text.
 */
#include "tamba-core/session/session_ops/typed_text.hpp"

#include "tamba-base/text.hpp"
#include "tamba-core/host/cli/harness.hpp"

namespace tamba::core::session_ops {

namespace {

bool is_control(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string typed_text_clean(std::string_view text) {
  const std::string lines = cli::text_normalize_newlines(text);
  std::string out;
  out.reserve(lines.size());
  std::size_t pos = 0;
  while (pos < lines.size()) {
    // The loop relies on utf8_next moving `pos` forward, over malformed bytes too.
    const char32_t c = utf8_next(lines, pos).value_or(U'\uFFFD');
    if (!is_control(c)) utf8_append(out, c);
  }
  return out;
}

std::string typed_text_input(std::string_view text, bool bracketed_paste) {
  const std::string t = typed_text_clean(text);
  return cli::paste_encode(t, bracketed_paste && t.find('\n') != std::string::npos);
}

}  // namespace tamba::core::session_ops
