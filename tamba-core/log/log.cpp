/*
 * Turns events into single text lines and passes them to one process-wide sink. event loads the
 * sink pointer, compares the level with the target's threshold, then has format_line build the
 * line and calls the sink with it. The sink pointer is the state threads share here, while
 * formatting works on its arguments alone. Caller text goes through append_escaped, so one event
 * cannot spread over several lines.
 */
#include "tamba-core/log/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tamba-base/text.hpp"

namespace tamba::log {
namespace {

// Null until install_sink succeeds; enabled and event turn every event away while it is null.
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
  // Requiring "::" after the prefix keeps the match on module boundaries: "tamba_core::dial" is
  // below "tamba_core", "tamba_core_x" is not.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view level_name(Level level) noexcept {
  // Names are padded to five characters so that the text after them lines up.
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return " INFO";
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  // Eight hex digits at most plus four fixed characters and the terminator make 13 bytes, so the
  // buffer is large enough.
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // The loop ends only because utf8_next moves pos forward, also when it returns nothing.
    const auto scalar = utf8_next(text, pos);
    if (!scalar) {
      // These bytes are U+FFFD in UTF-8, standing in for input that does not decode.
      out.append("\xEF\xBF\xBD");
      continue;
    }
    const char32_t c = *scalar;
    // A continue in here resumes the while loop and skips the copy at the bottom; a break goes on
    // to the control character check.
    switch (c) {
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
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
    // Copies the scalar's original bytes, so nothing has to be encoded again.
    out.append(text.substr(start, pos - start));
  }
}

bool secret_key(std::string_view key) noexcept {
  static constexpr std::string_view kWords[] = {"password", "passwd", "passphrase", "secret",
                                                "token",    "seed",   "identity",   "cookie"};
  // Compared with the entire key: "api_key" is caught here because neither "api" nor "key" is in
  // kWords, and "auth" matches while "auth_mode" does not.
  static constexpr std::string_view kWhole[] = {"sync_key",    "private_key", "secret_key",
                                                "api_key",     "access_code", "pair_code",
                                                "code_secret", "auth",        "authorization"};
  char lowered[64];
  if (key.size() >= sizeof lowered) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char ch = key[i];
    lowered[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  const std::string_view k(lowered, key.size());
  for (auto whole : kWhole) {
    if (k == whole) return true;
  }
  // Whole words between underscores, so "input_tokens" is not a secret
  // while "push_token" is.
  std::size_t start = 0;
  // With "push_token" (size 10) the words start at 0 and 5, then start becomes 11 and the loop
  // ends.
  while (start <= k.size()) {
    std::size_t end = k.find_first_of("_.-", start);
    if (end == std::string_view::npos) end = k.size();
    const std::string_view word = k.substr(start, end - start);
    for (auto w : kWords) {
      if (word == w) return true;
    }
    start = end + 1;
  }
  return false;
}

// States the rules of filter_level as text, beginning "info,tamba_core=debug,tamba_ffi=debug". The
// "=debug" is written out here, so a changed level in kCoreDirectives needs a change here too.
std::string filter_directives() {
  std::string out = "info";
  for (const auto& d : kCoreDirectives) {
    out.append(",").append(d.target).append("=debug");
  }
  for (auto target : kNetTargets) out.append(",").append(target).append("=warn");
  return out;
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

// The time is written in UTC: 1500000 microseconds gives "1970-01-01T00:00:01.500000Z".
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
    // Either the field's kind or its key name is enough to redact, and this is tested first, so a
    // raw field with a secret key is hidden as well.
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
  // Loaded once, so the pointer tested is also the pointer called.
  Sink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || level < filter_level(target)) return;
  // An exception leaving a noexcept function would end the process; a failed allocation costs just
  // this event.
  try {
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number,
    // so it is written as 0.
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
  // Succeeds only while the pointer is still null, so of two racing calls one wins and the other
  // gets false.
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

}  // namespace tamba::log
