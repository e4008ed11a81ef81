// check_relay_server: asks a rendezvous service whether it answers and
// accepts an access code, on a client of its own (before any setup).
#include "tamba-core/service/server/relay_check.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi {
namespace {

namespace ops = bridge::ops;

boost::asio::awaitable<std::string> check_relay_server(std::string url, std::string access_code) {
  try {
    auto task = core::rt::spawn(core::rt::core_runtime().executor(),
                                core::server::check_relay_server_task(
                                    std::move(url), std::move(access_code), std::nullopt));
    auto code = co_await task.join();
    co_return code.value_or(std::string());
  } catch (...) {
    // The task crashed or was cancelled.
    co_return std::string("unreachable");
  }
}

const bridge::BodyRegistration<ops::check_relay_server> body{check_relay_server};

}  // namespace
}  // namespace tamba::ffi
