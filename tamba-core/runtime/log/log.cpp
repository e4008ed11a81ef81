#include "tamba-core/runtime/log/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "tamba-base/text.hpp"

namespace tamba::core::log {
namespace {

std::atomic<Sink> g_sink{nullptr};

struct Directive {
  std::string_view target;
  Level level;
};

constexpr Directive kCoreDirectives[] = {
    {"tamba_core", Level::debug},
    {"tamba_ffi", Level::debug},
};

// `target` is `prefix` or a module below it.
bool below(std::string_view target, std::string_view prefix) noexcept {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return " INFO";
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto scalar = utf8_next(text, pos);
    if (!scalar) {
      out.append("\xEF\xBF\xBD");
      continue;
    }
    const char32_t c = *scalar;
    switch (c) {
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\\':
        if (escape_quotes) {
          out.append("\\\\");
          continue;
        }
        break;
      case '"':
        if (escape_quotes) {
          out.append("\\\"");
          continue;
        }
        break;
      default:
        break;
    }
    // C0 and C1 controls, DEL, and the Unicode line and paragraph
    // separators could end or rewrite a line in a viewer.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      append_hex_escape(out, c);
      continue;
    }
    out.append(text.substr(start, pos - start));
  }
}

namespace {

bool ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_letter(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// Bytes of UTF-8 sequences belong to words; ASCII punctuation and blanks
// separate them.
bool word_byte(char c) noexcept {
  return ascii_upper(c) || ascii_lower_letter(c) || ascii_digit(c) ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool same_word(std::string_view word, std::string_view lower) noexcept {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if ((ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// The end of the word that starts at `at`: words break at separators, at a
// lower-case letter or digit followed by an upper-case one ("pushToken"), at
// the last capital of a run followed by a lower-case letter ("APIKey"), and
// between letters and digits ("token2").
std::size_t word_end(std::string_view key, std::size_t at) noexcept {
  std::size_t i = at + 1;
  for (; i < key.size(); ++i) {
    const char prev = key[i - 1];
    const char c = key[i];
    if (!word_byte(c)) break;
    if (ascii_upper(c) && (ascii_lower_letter(prev) || ascii_digit(prev))) break;
    if (ascii_upper(prev) && ascii_upper(c) && i + 1 < key.size() &&
        ascii_lower_letter(key[i + 1])) {
      break;
    }
    if (ascii_digit(c) != ascii_digit(prev) && (ascii_digit(c) || ascii_digit(prev))) break;
  }
  return i;
}

}  // namespace

bool secret_key(std::string_view key) noexcept {
  // One word names a secret on its own ("push_token", "clientSecret").
  static constexpr std::string_view kWords[] = {"password", "passwd",       "passphrase", "secret",
                                                "token",    "seed",         "identity",   "cookie",
                                                "auth",     "authorization"};
  // Two words in a row name one ("apiKey", "pair_code", "X-Api-Key").
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"sync", "key"},    {"private", "key"}, {"secret", "key"}, {"api", "key"},
      {"access", "code"}, {"pair", "code"},   {"code", "secret"}};
  // Whole words only, in any case and any word form, so "input_tokens" and
  // "inputTokens" are not secrets while "push_token" and "pushToken" are.
  std::string_view previous;
  std::size_t at = 0;
  while (at < key.size()) {
    if (!word_byte(key[at])) {
      ++at;
      continue;
    }
    const std::size_t end = word_end(key, at);
    const std::string_view word = key.substr(at, end - at);
    for (auto w : kWords) {
      if (same_word(word, w)) return true;
    }
    for (const auto& [first, second] : kPairs) {
      if (same_word(previous, first) && same_word(word, second)) return true;
    }
    previous = word;
    at = end;
  }
  return false;
}

Level filter_level(std::string_view target) noexcept {
  // The most specific matching directive decides.
  for (auto net : kNetTargets) {
    if (below(target, net)) return Level::warn;
  }
  for (const auto& d : kCoreDirectives) {
    if (below(target, d.target)) return d.level;
  }
  return Level::info;
}

bool enabled(Level level, std::string_view target) noexcept {
  return g_sink.load(std::memory_order_acquire) != nullptr && level >= filter_level(target);
}

std::string format_line(std::uint64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  const std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(unix_micros % 1000000));
  std::string line;
  line.reserve(64 + target.size() + message.size());
  line.append(stamp).push_back(' ');
  line.append(level_name(level)).push_back(' ');
  append_escaped(line, target, false);
  line.append(": ");
  append_escaped(line, message, false);
  for (const Field& field : fields) {
    line.push_back(' ');
    append_escaped(line, field.key, false);
    line.push_back('=');
    if (field.kind == Field::Kind::secret || secret_key(field.key)) {
      line.append("<redacted>");
    } else if (field.kind == Field::Kind::raw) {
      append_escaped(line, field.value, false);
    } else {
      line.push_back('"');
      append_escaped(line, field.value, true);
      line.push_back('"');
    }
  }
  line.push_back('\n');
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) noexcept {
  Sink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || level < filter_level(target)) return;
  try {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Formatting happens on the caller's thread, outside any lock; the sink
    // only appends the finished line.
    sink(format_line(micros < 0 ? 0 : static_cast<std::uint64_t>(micros), level, target, message,
                     fields));
  } catch (...) {
  }
}

bool install_sink(Sink sink) noexcept {
  Sink expected = nullptr;
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

}  // namespace tamba::core::log
