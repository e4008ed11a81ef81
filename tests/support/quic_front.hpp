// A QUIC front for the stand-in computer, which speaks TCP only: an
// endpoint of the library's own QUIC layer accepts links, and each link's
// stream is carried frame by frame, unchanged, to and from a TCP connection
// to the computer's port. The computer still speaks the handshake and every
// message; only the transport is QUIC. Candidates are loopback only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/standin.hpp"
#include "tamba-core/net/p2p/state.hpp"
#include "tamba-core/net/secure/frames.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::testing {

// The stand-in relay (standins/relay.py) as an entry of a relay list: its
// URL, the certificate digest it prints and its discovery port.
inline core::p2p::RelayEntry relay_entry_of(const StandIn& relay) {
  const auto& lines = relay.preamble();  // "PIN <hex>", "DISCOVERY <port>"
  return {"https://127.0.0.1:" + std::to_string(relay.port()) + "/", lines.at(0).substr(4), "",
          static_cast<std::uint16_t>(std::stoi(lines.at(1).substr(10)))};
}

// Copies frames from one transport to the other until either ends.
inline core::rt::Task<> frames_pump(std::shared_ptr<core::secure::FrameTransport> from,
                                    std::shared_ptr<core::secure::FrameTransport> to) {
  for (;;) {
    auto f = co_await from->read_frame();
    if (!f || !*f) break;
    if (!co_await to->write_frame(**f)) break;
  }
  (void)to->close_write();
}

class QuicFront {
 public:
  QuicFront(core::rt::Executor ex, core::secure::SocketAddr computer,
            std::vector<core::p2p::RelayEntry> relays, core::p2p::LayerHooks hooks = {})
      : ex_(ex) {
    hooks.loopback_candidates = true;
    core::p2p::P2pOptions options;
    options.hooks = hooks;
    auto channel = core::rt::bounded_channel<core::p2p::AcceptedLink>(4);
    state_ = core::p2p::P2pState::create(crypto::identity_generate(), false,
                                         std::move(channel.first), options);
    core::rt::block_on(ex_, core::p2p::p2p_endpoint_ensure(state_, std::move(relays)));
    accepting_ = core::rt::spawn(ex_, carry_all(std::move(channel.second), computer, carried_));
  }
  QuicFront(const QuicFront&) = delete;
  QuicFront& operator=(const QuicFront&) = delete;
  ~QuicFront() { close(); }

  // The endpoint's address once it has a home relay (waits up to 5 s).
  core::p2p::P2pAddrInfo address() const {
    auto watch = state_->address_watch();
    for (int i = 0; i < 500 && watch.get().relay.empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return watch.get();
  }
  // Links accepted so far.
  std::size_t accepted() const { return carried_->accepted.load(); }

  // Ends the carrying, then the endpoint with a drain; safe to call twice.
  void close() {
    if (!state_) return;
    accepting_.abort();
    core::rt::block_on(ex_, settle(accepting_));
    std::vector<core::rt::JoinHandle<void>> pumps;
    {
      std::lock_guard lk(carried_->mu);
      pumps = std::move(carried_->pumps);
    }
    for (auto& p : pumps) {
      p.abort();
      core::rt::block_on(ex_, settle(p));
    }
    core::rt::block_on(ex_, core::p2p::p2p_endpoint_close(state_));
    state_.reset();
  }

 private:
  struct Carried {
    std::atomic<std::size_t> accepted{0};
    std::mutex mu;
    std::vector<core::rt::JoinHandle<void>> pumps;
  };

  static core::rt::Task<> settle(core::rt::JoinHandle<void>& task) {
    try {
      co_await task.join();
    } catch (...) {
    }
  }

  static core::rt::Task<> carry_all(core::rt::Receiver<core::p2p::AcceptedLink> rx,
                                    core::secure::SocketAddr computer,
                                    std::shared_ptr<Carried> carried) {
    auto ex = core::rt::current_executor();
    while (auto link = co_await rx.recv()) {
      ++carried->accepted;
      const auto limit = std::chrono::seconds(2);
      auto tcp = co_await core::secure::tcp_connect_timeout(computer, limit);
      if (!tcp) continue;
      std::shared_ptr<core::secure::FrameTransport> quic(std::move(link->transport)),
          plain(std::move(*tcp));
      std::lock_guard lk(carried->mu);
      carried->pumps.push_back(core::rt::spawn(ex, frames_pump(quic, plain)));
      carried->pumps.push_back(core::rt::spawn(ex, frames_pump(plain, quic)));
    }
  }

  core::rt::Executor ex_;
  std::shared_ptr<core::p2p::P2pState> state_;
  std::shared_ptr<Carried> carried_ = std::make_shared<Carried>();
  core::rt::JoinHandle<void> accepting_;
};

}  // namespace tamba::testing
