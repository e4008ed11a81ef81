// What the two tasks of a link share: the pacer behind a mutex and the
// notifier through which the receive loop wakes the sender after every
// applied acknowledgement.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "tamba-core/net/pace/pacer.hpp"
#include "tamba-core/runtime/rt/channel.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"

namespace tamba::core {
namespace pace {

struct LinkShared {
  LinkShared(std::uint64_t sent_total, PaceInstant now) : pacer(sent_total, now) {}

  std::mutex mu;  // held for one pacer operation at a time, never across a write
  Pacer pacer;
  rt::WatchSender<std::uint64_t> wake{0};  // bumped after every applied acknowledgement

  void notify() const { wake.send(wake.get() + 1); }
};

// `sent_total` is the secure channel's counted-sent total at this moment.
inline std::shared_ptr<LinkShared> link_shared_new(std::uint64_t sent_total, PaceInstant now) {
  return std::make_shared<LinkShared>(sent_total, now);
}

}  // namespace pace
}  // namespace tamba::core
