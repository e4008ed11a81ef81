// Runs one coroutine to its end on the test's io_context. The context lives
// as long as the process, so sockets made in one call serve in the next.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tamba::testing {

inline boost::asio::io_context& test_io() {
  static boost::asio::io_context io;
  return io;
}

inline void run_async(boost::asio::awaitable<void> op) {
  auto& io = test_io();
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T run_async(boost::asio::awaitable<T> op) {
  std::optional<T> out;
  run_async(
      [](boost::asio::awaitable<T> op, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(op));
      }(std::move(op), out));
  return std::move(*out);
}

}  // namespace tamba::testing
