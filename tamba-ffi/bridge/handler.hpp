// The bridge handler: one per process, built on first use and never torn
// down. It owns the worker pool, the bridge's async executor (its own
// io_context, apart from the core runtime) and the registry of calls that
// wait for output of a user-interface callback.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <vector>

namespace tamba::ffi::bridge {

class Handler {
 public:
  // Builds the handler on the first call; concurrent first calls wait.
  static Handler& get();

  // Queues a job on the worker pool; jobs start in queue order.
  void queue(std::function<void()> job);

  boost::asio::io_context& executor() noexcept;

  std::size_t pool_threads() const noexcept;

  // Hands callback output to the call waiting for that id, if any.
  void deliver(std::int32_t call_id, std::vector<std::uint8_t> output);

  // Registers a call waiting for callback output.
  void expect(std::int32_t call_id, std::function<void(std::vector<std::uint8_t>)> waiter);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

 private:
  Handler();
  struct Impl;
  Impl* impl_;
};

// Processors available to this process, at least one.
std::size_t available_processors() noexcept;

}  // namespace tamba::ffi::bridge
