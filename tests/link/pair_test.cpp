// Two links over loopback TCP, each end ours: large replies on several
// streams at the socket's full rate, with keystrokes sent among them from
// another thread. Keystrokes pass the bulk pieces waiting for the writer,
// so this drives the sealer taking batches back, opening their pieces
// again and joining them; everything must still arrive whole, each stream
// and the keystrokes in their order.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "tamba-core/net/link/receive.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::link;
using namespace tamba::core::pace;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = tamba::core::rt;
using asio::ip::tcp;
using tamba::proto::Bytes;

using tamba::testing::fixed_key;

// Reply `id` on stream `id % 3 + 1`: bytes that tell where they belong.
Envelope numbered_reply(std::uint64_t id) {
  std::vector<std::uint8_t> payload(1 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 7 + id * 13 + (i >> 12));
  Envelope e;
  e.stream = static_cast<std::uint32_t>(id % 3 + 1);
  tamba::proto::v1::Reply r;
  r.id = id;
  r.payload = Bytes(std::move(payload));
  e.body.set_reply(std::move(r));
  return e;
}

Envelope numbered_keystroke(std::uint32_t n) {
  Envelope e;
  e.stream = 9;
  tamba::proto::v1::Input in;
  in.data = Bytes::copy(std::to_string(n));
  e.body.set_input(std::move(in));
  return e;
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Envelope> replies;
  std::vector<std::string> keys;
};

TEST(LinkPair, KeystrokesAmongFullRateBulkArriveWholeAndInOrder) {
  constexpr std::uint64_t kReplies = 24;
  constexpr std::uint32_t kKeys = 300;
  rt::Runtime runtime{4, "pair-test"};
  auto [a, b] = tamba::testing::loopback_pair(runtime.executor());

  auto received = std::make_shared<Received>();
  auto start = [&](tcp::socket s, noise::TransportKeys keys, LinkSenders& senders, std::string name,
                   bool collect) {
    auto [tx, inputs] = link_inputs_new();
    senders = std::move(tx);
    LinkReport report;
    if (collect) {
      report = [received](LinkEvent e) {
        auto* m = std::get_if<PeerMessage>(&e);
        if (!m) return;
        std::lock_guard lk(received->mu);
        if (m->envelope.body.reply()) received->replies.push_back(m->envelope);
        if (const auto* in = m->envelope.body.input())
          received->keys.emplace_back(in->data.begin(), in->data.end());
        received->cv.notify_all();
      };
    }
    auto channel =
        SecureChannel::make(std::make_shared<TcpFrameTransport>(std::move(s)), std::move(keys));
    LinkTaskArgs args{LinkId{std::move(name), 1}, std::move(channel), std::move(inputs),
                      senders.main.downgrade(), std::move(report)};
    return rt::spawn(runtime.executor(), client_link_pace_task(std::move(args)));
  };
  LinkSenders device, peer;
  auto device_task = start(std::move(a), {fixed_key(1), fixed_key(2)}, device, "device", false);
  auto peer_task = start(std::move(b), {fixed_key(2), fixed_key(1)}, peer, "peer", true);

  for (std::uint64_t id = 0; id < kReplies; ++id)
    ASSERT_EQ(device.main.try_send(numbered_reply(id)), rt::TrySend::sent);
  std::thread typing([&] {
    for (std::uint32_t n = 0; n < kKeys; ++n) {
      (void)device.main.try_send(numbered_keystroke(n));
      std::this_thread::sleep_for(300us);
    }
  });
  typing.join();
  {
    std::unique_lock lk(received->mu);
    ASSERT_TRUE(received->cv.wait_for(
        lk, 60s,
        [&] { return received->replies.size() == kReplies && received->keys.size() == kKeys; }))
        << received->replies.size() << " replies, " << received->keys.size() << " keystrokes";
  }
  device_task.abort();
  peer_task.abort();

  std::lock_guard lk(received->mu);
  for (std::uint32_t n = 0; n < kKeys; ++n) EXPECT_EQ(received->keys[n], std::to_string(n));
  std::vector<std::uint64_t> last(4, 0);
  std::vector<bool> seen(kReplies, false);
  for (const auto& e : received->replies) {
    const auto* r = e.body.reply();
    ASSERT_LT(r->id, kReplies);
    EXPECT_FALSE(seen[r->id]) << r->id;
    seen[r->id] = true;
    EXPECT_EQ(e.stream, r->id % 3 + 1);
    // Replies of one stream keep their order.
    EXPECT_GE(r->id, last[e.stream]) << r->id;
    last[e.stream] = r->id + 1;
    EXPECT_TRUE(e == numbered_reply(r->id)) << "reply " << r->id << " arrived changed";
  }
}

}  // namespace
