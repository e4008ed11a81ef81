/*
 * Posts byte messages through one process-wide function pointer, held in an atomic, and ties a
 * stream's closing message to the destructor of the state its sinks share.
 */
#include "tamba-ffi/bridge/ports.hpp"

#include <atomic>

namespace tamba::ffi::bridge {

namespace {
std::atomic<BridgePostFn> g_post{nullptr};
}  // namespace

void store_post(BridgePostFn fn) noexcept { g_post.store(fn, std::memory_order_release); }

bool post(std::int64_t port, std::span<const std::uint8_t> bytes) noexcept {
  const BridgePostFn fn = g_post.load(std::memory_order_acquire);
  if (!fn) return false;
  // The cast serves the C struct's mutable pointer; the message borrows the caller's buffer for
  // this call.
  BridgeMessage message{BRIDGE_MESSAGE_BYTES, static_cast<intptr_t>(bytes.size()),
                        const_cast<std::uint8_t*>(bytes.data())};
  return fn(port, &message);
}

struct StreamSink::State {
  explicit State(std::int64_t p) : port(p) {}
  // A copy would post the closing message again when destroyed.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    const std::uint8_t closed = static_cast<std::uint8_t>(Action::closed);
    post(port, {&closed, 1});
  }
  std::int64_t port;
};

StreamSink::StreamSink(std::int64_t port) : state_(std::make_shared<State>(port)) {}

std::int64_t StreamSink::port() const noexcept { return state_ ? state_->port : 0; }

}  // namespace tamba::ffi::bridge
