#include "tamba-core/log/log.hpp"

#include <atomic>

namespace tamba::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
}

bool enabled(Level level, std::string_view) noexcept {
  return g_sink.load(std::memory_order_acquire) != nullptr && level >= Level::info;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field>) noexcept {
  Sink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !enabled(level, target)) return;
  try {
    std::string line;
    line.append(target).append(": ").append(message).push_back('\n');
    sink(line);
  } catch (...) {
  }
}

bool install_sink(Sink sink) noexcept {
  Sink expected = nullptr;
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

}  // namespace tamba::log
