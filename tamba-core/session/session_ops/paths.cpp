#include "tamba-core/session/session_ops/paths.hpp"

#include "tamba-core/host/cli/harness.hpp"

namespace tamba::core::session_ops {
namespace {

// Inside a paste a line feed is text; everything else below space would be
// read by the terminal or the line editor.
std::string without_controls(std::string_view text, bool keep_line_feed) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && !(keep_line_feed && c == '\n')) continue;
    if (u == 0x7F && !keep_line_feed) continue;  // DEL erases while typing
    out += c;
  }
  return out;
}

}  // namespace

std::string path_word_quote(std::string_view word) {
  std::string quoted = cli::shell_quote_word_alt(word);
  // Only safe characters: no quote inside to escape.
  if (quoted == word && (word.starts_with('~') || word.starts_with('='))) {
    return "'" + quoted + "'";
  }
  return quoted;
}

std::optional<std::string> session_paths_text(const std::vector<std::string>& paths,
                                              bool bracketed_paste) {
  std::string out;
  for (const auto& path : paths) {
    const std::string word = path_word_quote(path);
    if (bracketed_paste) {
      out += cli::paste_encode(without_controls(cli::text_normalize_newlines(word), true), true);
    } else {
      out += without_controls(word, false);
      out += ' ';
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tamba::core::session_ops
