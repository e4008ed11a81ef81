// Process-wide structured event log with targets ("tamba_core::client").
// Nothing is recorded until a sink is installed; logging never throws and
// never reports an error to the caller.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tamba::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

struct Field {
  std::string_view key;
  std::string value;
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

}  // namespace tamba::log
