// A few threads that help a link seal or open the frames of one batch at
// the same time: a frame's nonce is fixed before it is sealed or opened,
// so frames need not be done in order. The caller works too and returns
// only once every frame is done, so the work may borrow from its stack.
#pragma once

#include <cstddef>

namespace tamba::core {

// Work below this many bytes is not worth a helper's wake-up.
inline constexpr std::size_t kCrewShareFrom = 32768;

// Runs `step(context, i)` once for every i in [0, count), on the calling
// thread and, when `share`, on helpers that are free; returns when all
// have run. `step` must not throw.
void crew_run(std::size_t count, void (*step)(void* context, std::size_t i), void* context,
              bool share);

// Typed form for a callable taking the index; shared when the work spans
// `bytes` of at least kCrewShareFrom.
template <class F>
void crew_for(std::size_t count, std::size_t bytes, F& f) {
  crew_run(
      count, [](void* c, std::size_t i) { (*static_cast<F*>(c))(i); }, &f, bytes >= kCrewShareFrom);
}

}  // namespace tamba::core
