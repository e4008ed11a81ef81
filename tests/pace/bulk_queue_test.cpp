// The bulk queue: slots from the top of the stack, pieces of a message in
// order, round-robin turns between streams, and a stream that waits for a
// free slot.
#include <gtest/gtest.h>

#include "tamba-core/net/pace/bulk_queue.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::pace;
using tamba::proto::Bytes;
using tamba::proto::v1::Envelope;
using tamba::proto::v1::Reply;

Envelope reply(std::uint32_t stream, std::size_t payload) {
  Envelope e;
  e.stream = stream;
  Reply r;
  r.id = stream;
  r.payload = Bytes(std::vector<std::uint8_t>(payload, static_cast<std::uint8_t>(stream)));
  e.body.set_reply(std::move(r));
  return e;
}

TEST(BulkQueue, CutsOneMessageInOrderUnderSlot255) {
  BulkQueue q = bulk_queue_new();
  Envelope e = reply(7, 5000);
  const auto encoded = tamba::proto::encode(e);
  bulk_queue_push(q, e);
  std::vector<std::uint8_t> joined;
  std::vector<bool> more;
  while (auto p = bulk_queue_take_piece(q, 2048)) {
    EXPECT_EQ(p->slot, 255);
    EXPECT_LE(p->size, 2048u);
    for (auto part : p->bytes()) joined.insert(joined.end(), part.begin(), part.end());
    more.push_back(p->more);
  }
  EXPECT_EQ(joined, encoded);
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.waiting.empty());
  EXPECT_EQ(q.free_slots.size(), 256u);
  EXPECT_EQ(q.free_slots.back(), 255);  // returned to the top
}

TEST(BulkQueue, PiecesOfTheMessagesOwnBytesOutliveTheQueue) {
  // The parts of a piece that lie in the message's own payload are marked
  // and stay valid while the piece's owner lives, after the queue moved on
  // to other messages and is gone; the other parts (the encoding's
  // headers) are valid until the next take.
  std::vector<BulkPiece> pieces;
  std::vector<std::uint8_t> headers;
  std::vector<std::vector<std::uint8_t>> encoded;
  {
    BulkQueue q = bulk_queue_new();
    for (std::uint32_t s : {1u, 2u}) {
      encoded.push_back(tamba::proto::encode(reply(s, 20000)));
      bulk_queue_push(q, reply(s, 20000));
    }
    while (auto p = bulk_queue_take_piece(q, 6000)) {
      for (std::size_t i = 0; i < p->count; ++i) {
        if ((p->runs >> i & 1) == 0) {
          headers.insert(headers.end(), p->parts[i].begin(), p->parts[i].end());
          p->parts[i] = {};  // not to be read after the next take
        }
      }
      EXPECT_TRUE(p->owner);
      pieces.push_back(std::move(*p));
    }
  }
  std::vector<std::uint8_t> payload[2];
  for (const BulkPiece& piece : pieces) {
    auto& to = payload[piece.slot == 255 ? 0 : 1];
    for (auto part : piece.bytes()) to.insert(to.end(), part.begin(), part.end());
  }
  for (std::size_t s = 0; s < 2; ++s) {
    ASSERT_EQ(payload[s].size(), 20000u);
    EXPECT_EQ(payload[s], std::vector<std::uint8_t>(20000, static_cast<std::uint8_t>(s + 1)));
  }
  EXPECT_EQ(headers.size() + 40000, encoded[0].size() + encoded[1].size());
}

TEST(BulkQueue, StreamsAlternateAndEachMessageOfAStreamWaitsItsTurn) {
  BulkQueue q = bulk_queue_new();
  bulk_queue_push(q, reply(1, 3000));
  bulk_queue_push(q, reply(2, 3000));
  bulk_queue_push(q, reply(1, 100));  // behind stream 1's first message
  std::vector<int> slots;
  while (auto p = bulk_queue_take_piece(q, 1024)) slots.push_back(p->slot);
  // Three pieces each, alternating; stream 1's second message then takes the
  // slot returned last (stream 2's), from the top of the stack.
  EXPECT_EQ(slots, (std::vector<int>{255, 254, 255, 254, 255, 254, 254}));
  EXPECT_TRUE(q.empty());
}

TEST(BulkQueue, AStreamWaitsWhileAll256SlotsAreTaken) {
  BulkQueue q = bulk_queue_new();
  for (std::uint32_t s = 1; s <= 257; ++s) bulk_queue_push(q, reply(s, 2000));
  // One piece of each of the first 256 streams takes every slot.
  for (std::uint32_t s = 1; s <= 256; ++s) {
    auto p = bulk_queue_take_piece(q, 1024);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->slot, 256 - s);
    EXPECT_TRUE(p->more);
  }
  EXPECT_TRUE(q.free_slots.empty());
  // Stream 257 is visited and put back; stream 1 continues and finishes.
  auto p = bulk_queue_take_piece(q, 4096);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->slot, 255);
  EXPECT_FALSE(p->more);
  EXPECT_EQ(q.free_slots, std::vector<std::uint8_t>{255});
  EXPECT_FALSE(q.sending.contains(257));
  // Round-robin goes on with 2 .. 256, then 257 gets the freed slot.
  for (std::uint32_t s = 2; s <= 256; ++s) ASSERT_TRUE(bulk_queue_take_piece(q, 4096));
  auto last = bulk_queue_take_piece(q, 1024);
  ASSERT_TRUE(last);
  EXPECT_TRUE(q.sending.contains(257));
  EXPECT_EQ(q.sending.at(257).slot, last->slot);
}

TEST(BulkQueue, EmptyQueueGivesNothing) {
  BulkQueue q = bulk_queue_new();
  EXPECT_FALSE(bulk_queue_take_piece(q, 1024));
}

}  // namespace
