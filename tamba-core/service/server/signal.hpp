// Wake-ups between the client engine and the control connection: a
// notification that is either pending or not, and a watched value whose
// reader is woken when it changes. Both are select() sources.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::server {

class Notify {
 public:
  // Raising twice before anyone looks counts once.
  void raise() { (void)chan_.first.try_send(tamba::Unit{}); }
  // True when it was raised; clears it.
  bool take() { return chan_.second.try_recv().has_value(); }
  const rt::Receiver<tamba::Unit>& source() const { return chan_.second; }

 private:
  std::pair<rt::BoundedSender<tamba::Unit>, rt::Receiver<tamba::Unit>> chan_ =
      rt::bounded_channel<tamba::Unit>(1);
};

template <class T>
class Watched {
 public:
  // Wakes the reader only when the value differs.
  void set(T value) {
    {
      std::lock_guard lk(mu_);
      if (value == value_) return;
      value_ = std::move(value);
    }
    changed_.raise();
  }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  Notify& changed() { return changed_; }

 private:
  mutable std::mutex mu_;
  T value_{};
  Notify changed_;
};

}  // namespace tamba::core::server
