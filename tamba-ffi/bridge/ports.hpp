// Posting to the user interface's ports, and stream sinks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tamba-ffi/bridge/codec.hpp"
#include "tamba-ffi/bridge/platform.h"

namespace tamba::ffi::bridge {

// The post function in force; null drops every message.
void store_post(BridgePostFn fn) noexcept;

// Posts one message; false when nothing is registered or the port is
// closed. The message is dropped in both cases.
bool post(std::int64_t port, std::span<const std::uint8_t> bytes) noexcept;

// A shared handle on a stream's port. Every item is a reply of action 0
// with the item's value; when the last copy is let go one reply of
// action 2 is posted, exactly once.
class StreamSink {
 public:
  explicit StreamSink(std::int64_t port);

  std::int64_t port() const noexcept;

  // Posts one item; false when the post failed (the port is gone).
  template <class T>
  bool add(const T& item) {
    if (!state_) return false;
    Writer w(Action::success);
    write(w, item);
    return post(port(), w.view());
  }

  // Holders of the same sink.
  long holders() const noexcept { return state_.use_count(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tamba::ffi::bridge
