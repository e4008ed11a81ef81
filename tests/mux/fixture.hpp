// A multiplexer on a link made of plain channels: the test reads what the
// multiplexer sends and plays the computer's messages into it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamba-core/net/mux/handle.hpp"
#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::testing {

namespace v1 = tamba::proto::v1;
using core::Envelope;
using tamba::proto::Bytes;

inline Bytes bytes_of(std::size_t n, std::uint8_t fill = 0x5a) {
  return Bytes(std::vector<std::uint8_t>(n, fill));
}

// The members' order matters: mux is created from clock, so clock must come first. The clock moves
// only when a test advances it, which makes ages exact to the millisecond.
struct MuxFixture {
  core::rt::ManualClock clock;
  core::rt::Runtime runtime{1};
  std::shared_ptr<core::mux::Mux> mux = core::mux::Mux::create(clock);
  core::pace::LinkSenders senders;
  core::pace::LinkInputs inputs;

  MuxFixture() { attach(); }

  // A fresh link; the multiplexer holds its inputs weakly.
  void attach() {
    auto [tx, rx] = core::pace::link_inputs_new();
    // Replacing both ends drops the earlier link's channels with whatever was still unread in
    // them.
    senders = std::move(tx);
    inputs = std::move(rx);
    mux->set_link({senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
                  1, 1);
  }
  void detach() {
    // The streams are suspended before the channels go. They stay in the table, and what is
    // written meanwhile is kept for the resume.
    mux->suspend_all();
    senders = {};
    inputs = {};
  }

  // Everything sent so far on the main input and on the bulk input.
  std::vector<Envelope> control() { return drain(inputs.main); }
  std::vector<Envelope> data() { return drain(inputs.bulk); }
  // Takes messages out without waiting, so a second call gives only newer ones. A write running on
  // the runtime may not have sent yet; such tests must poll.
  static std::vector<Envelope> drain(core::rt::Receiver<Envelope>& rx) {
    std::vector<Envelope> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  core::mux::StreamHandle open(std::uint32_t id, std::string service = "fs.read") {
    auto h = mux->open_stream(id, core::mux::stream_open_request(std::move(service), {}));
    EXPECT_TRUE(h.ok());
    return std::move(*h);
  }
  // Opened and accepted with the given send window; the Open is consumed.
  core::mux::StreamHandle accepted(std::uint32_t id, std::uint32_t window = 262144) {
    auto h = open(id);
    accept(id, window);
    // Empties the main input so that a test's next control() starts after the Open. The recv below
    // likewise takes the accept item, leaving data as the first thing a test reads.
    control();
    auto item = run(h.recv());
    EXPECT_TRUE(std::holds_alternative<core::mux::StreamAccepted>(item));
    return h;
  }

  void accept(std::uint32_t id, std::uint32_t window, Bytes payload = {}) {
    v1::StreamAccept a;
    a.window = window;
    a.payload = std::move(payload);
    deliver(id, [&](Envelope& e) { e.body.set_stream_accept(std::move(a)); });
  }
  // Nothing is checked here, so tests can send gaps, overlaps and pieces past the grant.
  void piece(std::uint32_t id, std::uint64_t offset, Bytes data, bool fin = false,
             bool blocked = false) {
    v1::StreamData d;
    d.offset = offset;
    d.data = std::move(data);
    d.fin = fin;
    d.blocked = blocked;
    deliver(id, [&](Envelope& e) { e.body.set_stream_data(std::move(d)); });
  }
  // Both numbers count from the stream's start: limit 200000 with received 40000 allows 160000
  // bytes more.
  void credit(std::uint32_t id, std::uint64_t limit, std::uint64_t received, bool fin = false) {
    v1::StreamCredit c;
    c.limit = limit;
    c.received = received;
    c.fin = fin;
    deliver(id, [&](Envelope& e) { e.body.set_stream_credit(std::move(c)); });
  }
  void end(std::uint32_t id, core::StreamEnd end) {
    deliver(id, [&](Envelope& e) { e.body.set_stream_end(std::move(end)); });
  }
  // Dispatches on the test's own thread, so answers the multiplexer gives directly can be read
  // right after it returns.
  template <class F>
  void deliver(std::uint32_t id, F fill) {
    Envelope e;
    e.stream = id;
    fill(e);
    mux->dispatch(id, e);
  }

  // Blocks without a time limit: a task that never finishes hangs the test.
  template <class T>
  T run(core::rt::Task<T> task) {
    return core::rt::block_on(runtime.executor(), std::move(task));
  }
};

// The StreamEnd among `sent`, if any.
inline const core::StreamEnd* end_in(const std::vector<Envelope>& sent) {
  // The pointer points into sent, so keep the vector in a variable while using it.
  for (const auto& e : sent)
    if (const auto* end = e.body.stream_end()) return end;
  return nullptr;
}

inline bool has_end(const std::vector<Envelope>& sent) { return end_in(sent) != nullptr; }

inline core::mux::StreamError error_of(const core::StreamEnd& end) {
  return {end.error_code, end.error};
}

}  // namespace tamba::testing
