// The frame of every remote operation: the future takes the installed
// client environment (none: "not_ready"), runs its inner task on the core
// runtime and turns the task's RemoteError into an ApiError; a task that
// ended abnormally reads as "not_ready" too.
//
//   return remote_future<GitStatusResult>(
//       [](RemoteEnv env, std::string computer, std::string path)
//           -> core::rt::Task<Result<GitStatusResult, core::RemoteError>> { ... },
//       std::move(computer), std::move(path));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "tamba-core/session/calls/await.hpp"
#include "tamba-ffi/api/remote_env.hpp"
#include "tamba-ffi/core/state.hpp"

namespace tamba::ffi {

template <class R>
using RemoteResult = tamba::Result<R, core::calls::RemoteError>;

template <class R, class Inner, class... A>
boost::asio::awaitable<tamba::Result<R, ApiError>> remote_future(Inner inner, A... args) {
  auto env = remote_env();
  if (!env) co_return err_core_not_started();
  try {
    const core::rt::Executor ex = env->executor;
    core::rt::Task<RemoteResult<R>> task = inner(std::move(*env), std::move(args)...);
    auto handle = core::rt::spawn(ex, std::move(task));
    RemoteResult<R> result = co_await handle.join();
    if (!result) co_return api_error_of(std::move(result).error());
    co_return std::move(result).value();
  } catch (...) {
    co_return err_core_not_started();
  }
}

// One call of `method`: the request's non-default fields as payload, the
// method's deadline, and the reply decoded as `Resp` and converted.
template <class Resp, class Req, class Convert>
core::rt::Task<RemoteResult<std::invoke_result_t<Convert, const Resp&>>> remote_request(
    RemoteEnv env, std::string computer, std::string_view method, Req request, Convert convert) {
  auto task =
      core::calls::remote_call<Resp>(env.sink, *env.clock, std::move(computer), method, request);
  RemoteResult<Resp> reply = co_await std::move(task);
  if (!reply) co_return std::move(reply).error();
  co_return convert(*reply);
}

// A whole operation of one call: the future around remote_request.
template <class Rec, class Resp, class Req, class Convert>
boost::asio::awaitable<tamba::Result<Rec, ApiError>> remote_operation(std::string computer,
                                                                      std::string_view method,
                                                                      Req request,
                                                                      Convert convert) {
  return remote_future<Rec>(
      [](RemoteEnv env, std::string computer, std::string_view method, Req request,
         Convert convert) {
        return remote_request<Resp>(std::move(env), std::move(computer), method, std::move(request),
                                    std::move(convert));
      },
      std::move(computer), method, std::move(request), std::move(convert));
}

}  // namespace tamba::ffi
