// The async runtime of the core: Boost.Asio with C++20 coroutines.
//
//   #include "tamba-core/runtime/rt/rt.hpp"
//   namespace rt = tamba::core::rt;
//
//   rt::Task<int> worker(rt::Receiver<std::string> rx, rt::Sender<int> done) {
//     rt::Deadline tick(rt::system_clock(), rt::system_clock().now() + 250ms);
//     int seen = 0;
//     for (;;) {
//       if (co_await rt::select(rx, tick) == 0) {          // a message, or closed
//         auto msg = rx.try_recv();
//         if (!msg) break;                                  // every sender gone
//         ++seen;
//       } else {
//         tick.at += 250ms;                                 // housekeeping
//       }
//     }
//     done.send(seen);                                      // false if nobody listens
//     co_return seen;
//   }
//
//   auto [tx, rx] = rt::unbounded_channel<std::string>();
//   auto [dtx, drx] = rt::unbounded_channel<int>();
//   rt::JoinHandle<int> h = rt::spawn_with_lang(worker(std::move(rx), dtx));
//   tx.send("hello");
//   tx = {};                                                // closing ends the loop
//   auto r = co_await rt::timeout(10s, h.join());           // Result<int, TimedOut>
//   h.abort();                                              // would really stop it
//
// Rules of the house:
// - Start tasks with rt::spawn / rt::spawn_with_lang, not asio::co_spawn:
//   each task gets its own strand and its language scope (TaskExecutor).
// - Coroutines take their arguments by value; a coroutine lambda must not
//   capture (its captures die before the task runs).
// - Blocking calls go through co_await rt::spawn_blocking(fn).
// - Cancellation (abort, timeout) surfaces as a
//   boost::system::system_error with operation_aborted; let it pass. After
//   an abort every further wait of the task throws the same; cleanup that
//   must not wait (an unbounded send, a try_send) still works.
// - To wait on several sources use select() and take with try_recv();
//   awaiting two recv() in an asio `||` can take a message from both.
#pragma once

#include "tamba-core/runtime/rt/channel.hpp"
#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-core/runtime/rt/select.hpp"
