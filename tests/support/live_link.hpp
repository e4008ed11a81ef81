// One stand-in computer over live links on loopback, as the client actor
// would hold it: a link at a time, its stream messages dispatched to the
// multiplexer, Resume sent on every new link and the peer's applied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/computer.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/net/mux/handle.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::testing {

using namespace tamba::core;
using namespace std::chrono_literals;

// The computer's messages on streams other than 0, taken on the link's
// threads for a test to handle on its own, as the client actor would.
struct StreamInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Envelope> queue;

  std::function<bool(const Envelope&)> hook() {
    return [this](const Envelope& env) {
      if (env.stream == 0) return false;
      std::lock_guard lk(mu);
      queue.push_back(env);
      cv.notify_all();
      return true;
    };
  }
  std::optional<Envelope> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return !queue.empty(); })) return std::nullopt;
    Envelope env = std::move(queue.front());
    queue.pop_front();
    return env;
  }
  bool empty() {
    std::lock_guard lk(mu);
    return queue.empty();
  }
};

struct LiveLink {
  core::rt::Runtime runtime{2};
  StandInComputer computer;
  std::shared_ptr<mux::Mux> mux = mux::Mux::create(core::rt::system_clock());
  pace::LinkSenders senders;
  core::rt::JoinHandle<void> task;
  core::rt::Sender<std::uint64_t> downs_tx;
  core::rt::Receiver<std::uint64_t> downs;
  std::uint64_t epoch = 0;
  // Sees every message first, on a runtime thread; true when it took it.
  std::function<bool(const Envelope&)> on_envelope;

  explicit LiveLink(std::vector<std::string> args,
                    std::function<bool(const Envelope&)> first = nullptr)
      : computer(std::move(args)), on_envelope(std::move(first)) {
    auto [tx, rx] = core::rt::unbounded_channel<std::uint64_t>();
    downs_tx = std::move(tx);
    downs = std::move(rx);
    connect();
  }
  // Closing the main input ends the link the ordinary way: every task of
  // it has ended before the runtime goes.
  ~LiveLink() { end(); }

  void end() {
    senders = {};
    try {
      (void)core::rt::block_on(runtime.executor(),
                               core::rt::timeout(core::rt::system_clock(), 10s, task.join()));
    } catch (...) {
    }
    task.abort();
    task = {};
  }

  // The old link ended first, then a new one, with Resume.
  void reconnect() {
    end();
    connect();
  }

  void connect() {
    auto out = core::rt::block_on(runtime.executor(), computer.connect());
    if (!out.ok()) throw std::runtime_error(out.error().text());
    auto [tx, inputs] = pace::link_inputs_new();
    senders = std::move(tx);
    ++epoch;
    mux->set_link({senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
                  epoch, epoch);
    std::weak_ptr<mux::Mux> weak = mux;
    auto downs_to = downs_tx;
    link::LinkTaskArgs a{link::LinkId{"desk", epoch},
                         std::move(out->channel),
                         std::move(inputs),
                         senders.main.downgrade(),
                         [weak, downs_to, first = on_envelope](link::LinkEvent e) {
                           auto m = weak.lock();
                           if (!m) return;
                           if (auto* down = std::get_if<link::LinkDown>(&e)) {
                             m->suspend_all();
                             downs_to.send(down->epoch);
                           } else if (auto* msg = std::get_if<link::PeerMessage>(&e)) {
                             const Envelope& env = msg->envelope;
                             if (first && first(env)) return;
                             if (env.stream == 0) {
                               if (const auto* r = env.body.resume()) m->resume_apply(*r);
                             } else {
                               m->dispatch(env.stream, env);
                             }
                           }
                         },
                         &core::rt::system_clock()};
    task = core::rt::spawn(runtime.executor(), link::client_link_pace_task(std::move(a)));
    Envelope resume;
    resume.body.set_resume(mux->resume_build());
    if (senders.main.try_send(std::move(resume)) != core::rt::TrySend::sent)
      throw std::runtime_error("Resume not queued on a new link");
  }

  // The link's end as the device saw it; every message before it has come.
  bool link_down(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (downs.try_recv()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until a link goes down (true) or `task` ends (false).
  template <class T>
  bool link_lost_before(const core::rt::JoinHandle<T>& task) {
    auto which =
        core::rt::block_on(runtime.executor(),
                           [](core::rt::Receiver<std::uint64_t>& d,
                              const core::rt::JoinHandle<T>& t) -> core::rt::Task<std::size_t> {
                             co_return co_await core::rt::select(d, t);
                           }(downs, task));
    return which == 0 && downs.try_recv().has_value();
  }
};

}  // namespace tamba::testing
