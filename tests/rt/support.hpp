// Shared bits of the runtime tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::rt::testing {

using namespace std::chrono_literals;

// Polls a condition another thread makes true; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline bool aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Awaits `t` and hands back what it threw, if anything.
template <class T>
Task<std::exception_ptr> failure_of(Task<T> t) {
  try {
    co_await std::move(t);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

class RtTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> t) {
    return block_on(rt_.executor(), std::move(t));
  }
  Runtime rt_{2, "rt-test"};
};

}  // namespace tamba::core::rt::testing
