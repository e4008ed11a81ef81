// Process-wide structured event log with targets ("tamba_core::client").
// Nothing is recorded until a sink is installed; logging never throws and
// never reports an error to the caller.
//
// Secrets never go into a field value: pass `log::Secret{}` (or wrap the
// value, `log::Secret(code)`) and the line shows only "<redacted>". Field
// keys that name a secret ("password", "token", "sync_key", ...) are
// redacted as well, whatever their value. Control characters in messages,
// targets and values are escaped, so one event is always one line.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tamba::core::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Marks a field whose value must never be written. The value given to it
// is dropped at once.
struct Secret {
  Secret() noexcept = default;
  template <class T>
  explicit Secret(const T&) noexcept {}
};

struct Field {
  enum class Kind : std::uint8_t { text, raw, secret };

  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v != nullptr ? v : "") {}
  Field(std::string_view k, Secret) noexcept : key(k), kind(Kind::secret) {}
  template <class T>
  requires std::integral<T> || std::floating_point<T> Field(std::string_view k, T v)
      : key(k), kind(Kind::raw) {
    if constexpr (std::same_as<T, bool>) {
      value = v ? "true" : "false";
    } else {
      value = std::to_string(v);
    }
  }

  std::string_view key;
  std::string value;
  Kind kind = Kind::text;
};

// True when an event at this level and target passes the filter.
bool enabled(Level level, std::string_view target) noexcept;

// Formats one event as a single line and hands it to the sink.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  event(Level::error, target, message, fields);
}

// The sink receives each whole formatted line, newline included.
using Sink = void (*)(std::string_view line) noexcept;

// Installs the sink once per process; later calls are ignored.
// Returns true for the call that installed it.
bool install_sink(Sink sink) noexcept;

// Targets of the peer-to-peer networking layer; they log at warn only.
inline constexpr std::string_view kNetTargets[] = {
    "tamba_net::endpoint",    // peer-to-peer endpoint
    "tamba_net::relay",       // relay-server client
    "tamba_net::netmon",      // network-change monitor
    "tamba_net::portmap",     // port mapper
    "tamba_net::quic",        // QUIC transport
    "tamba_net::quic_proto",  // QUIC protocol state machine
    "tamba_net::dns",         // DNS resolver
    "tamba_net::discovery",   // local network discovery
};

// The level an event of this target needs to pass the fixed filter.
Level filter_level(std::string_view target) noexcept;

// One event as its log line (time stamp, level, target, message, fields,
// newline). Exposed for tests.
std::string format_line(std::uint64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

// Appends `text` with control characters, quotes and backslashes escaped
// (\n, \r, \t, \", \\, \u{1b}); invalid UTF-8 becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text, bool escape_quotes);

// True for field keys that name a secret.
bool secret_key(std::string_view key) noexcept;

}  // namespace tamba::core::log
