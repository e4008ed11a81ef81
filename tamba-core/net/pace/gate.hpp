// A select() source that takes part only while a condition holds; switched
// off it is never ready, so one select call can carry optional branches.
#pragma once

#include <memory>
#include <mutex>

#include "tamba-core/runtime/rt/select.hpp"
#include "tamba-core/runtime/rt/wait.hpp"

namespace tamba::core {
namespace pace {

namespace detail {
struct NeverState {
  std::mutex mu;
  rt::detail::WaitList wait;
};
// Parks until cancelled.
inline rt::Task<> never_ready() {
  auto st = std::make_shared<NeverState>();
  co_await rt::detail::park_quiet(st, &NeverState::wait, [] { return false; });
}
}  // namespace detail

template <rt::Readiness S>
struct Gate {
  bool on;
  const S& source;

  bool ready() const { return on && source.ready(); }
  rt::Task<> wait_ready() const { return on ? source.wait_ready() : detail::never_ready(); }
};

template <rt::Readiness S>
Gate<S> gate(bool on, const S& source) {
  return Gate<S>{on, source};
}

}  // namespace pace
}  // namespace tamba::core
