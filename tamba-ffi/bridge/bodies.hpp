// Body slots: each operation's body is a function registered for its op
// type. Until one is registered the call is answered as aborted with
// "not implemented: " and the operation's name.
//
//   bridge::set_body<bridge::ops::send_text>(
//       [](std::uint32_t session, std::string text, bool submit) { ... });
//
// The parameters are the operation's arguments in order (a stream's first
// one is its StreamSink). The return type follows the table's result and
// error: the result type itself (void for unit) when the operation cannot
// fail, else tamba::Result<R, tamba::Error> (general) or
// tamba::Result<R, ApiError> (api). Record results are the record types
// (a list of records a vector, an optional record an optional).
// Futures return boost::asio::awaitable of that type and run on the
// bridge's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <tuple>
#include <type_traits>

#include "tamba-ffi/bridge/ops.hpp"

namespace tamba::ffi::bridge {

template <class R, class E>
struct BodyReturn {
  using type = tamba::Result<R, E>;
};
template <class R>
struct BodyReturn<R, ops::none> {
  using type = R;
};

template <class Op>
using BodyResult = typename BodyReturn<typename Op::result, typename Op::error>::type;

template <class Op, class Args = typename Op::args>
struct BodyFunction;
template <class Op, class... A>
struct BodyFunction<Op, std::tuple<A...>> {
  using type = std::conditional_t<Op::mode == Mode::future,
                                  std::function<boost::asio::awaitable<BodyResult<Op>>(A...)>,
                                  std::function<BodyResult<Op>(A...)>>;
};

template <class Op>
using Body = typename BodyFunction<Op>::type;

namespace detail {
// Replaces the body of an id; the old one stays allocated, since a call
// may still be running it.
void install_body(std::int32_t id, const void* body) noexcept;
const void* body_slot(std::int32_t id) noexcept;
}  // namespace detail

// Registers (or replaces) the body of an operation; safe at any time.
template <class Op>
void set_body(Body<Op> body) {
  detail::install_body(Op::id, new Body<Op>(std::move(body)));
}

// Registers a body during static initialisation:
//   static const bridge::BodyRegistration<bridge::ops::log_dir> reg{log_dir_body};
template <class Op>
struct BodyRegistration {
  explicit BodyRegistration(Body<Op> body) { set_body<Op>(std::move(body)); }
};

template <class Op>
const Body<Op>* body_of() noexcept {
  return static_cast<const Body<Op>*>(detail::body_slot(Op::id));
}

// The bodies that live in the bridge itself (init_app, lid_authorize);
// called when the bridge handler is built, never replacing a body.
void install_builtin_bodies();

}  // namespace tamba::ffi::bridge
