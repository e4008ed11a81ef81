// The paced sender's socket writes: envelopes ready together share one
// gathered write, while at a low rate (here: none measured yet) each bulk
// piece is handed over alone at the end of its write, and an envelope
// arriving during a transfer passes the pieces not yet written, so it
// waits behind at most the one piece being written. At full rate bulk
// alone goes thirty-two pieces to a write, and a piece at a time after a
// keystroke.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "link/envelopes.hpp"
#include "support/loopback.hpp"
#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using namespace tamba::core::pace;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = tamba::core::rt;
using tamba::testing::keystroke;
using tamba::testing::reply;

// Sealed size of a 1,024-byte piece (no rate estimate yet): flags, slot, tag.
constexpr std::size_t kPieceFrame = 1 + 1 + 1024 + 16;

// Records the frame sizes of every write call; never has anything to read.
class WriteLog final : public FrameTransport {
 public:
  asio::awaitable<FrameRead> read_frame() override { co_return tamba::Error("nothing to read"); }
  asio::awaitable<tamba::Result<void>> write_frame(std::span<const std::uint8_t> frame) override {
    const std::span<const std::uint8_t> one[1] = {frame};
    co_return co_await write_frames(one);
  }
  asio::awaitable<tamba::Result<void>> write_frames(
      std::span<const std::span<const std::uint8_t>> frames) override {
    std::vector<std::size_t> sizes;
    for (const auto& f : frames) sizes.push_back(f.size());
    std::uint64_t sent = 0;
    if (shared) {
      std::lock_guard lk(shared->mu);
      sent = shared->pacer.sent;
    }
    std::lock_guard lk(mu);
    if (writes.size() >= fail_from) co_return tamba::Error("connection reset");
    sent_at.push_back(sent);
    for (auto n : sizes) pieces += n == kPieceFrame;
    writes.push_back(std::move(sizes));
    cv.notify_all();
    co_return tamba::Result<void>();
  }
  tamba::Result<void> close_write() override {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
    return {};
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::size_t>> writes;
  std::size_t pieces = 0;
  bool closed = false;
  std::size_t fail_from = SIZE_MAX;  // writes from this one on fail
  // When set, the bytes staged so far at each write, as the pacer heard.
  std::shared_ptr<LinkShared> shared;
  std::vector<std::uint64_t> sent_at;
};

using tamba::testing::fixed_key;

TEST(PacedSender, WithoutARateEachBulkPieceEndsItsWrite) {
  rt::ManualClock clock;
  rt::Runtime runtime{1};
  auto log = std::make_shared<WriteLog>();
  auto channel = SecureChannel::make(log, {fixed_key(1), fixed_key(2)});
  auto [tx, inputs] = link_inputs_new();
  // Queued before the sender starts: three keystrokes, then a reply large
  // enough to fill the window of 131,072 bytes with pieces.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.main.try_send(keystroke()), rt::TrySend::sent);
  ASSERT_EQ(tx.main.try_send(reply(400000)), rt::TrySend::sent);
  auto shared = link_shared_new(channel.sender.sent_total(), clock.now());
  auto task = rt::spawn(runtime.executor(), pace_sender_run(std::move(channel.sender), shared,
                                                            std::move(inputs), clock));
  {
    // Without acknowledgements the sender stops at the window's edge.
    std::unique_lock lk(log->mu);
    ASSERT_TRUE(log->cv.wait_for(lk, 30s, [&] { return log->pieces >= 100; }));
  }
  // More keystrokes while the window is full go out at once.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(tx.main.try_send(keystroke()), rt::TrySend::sent);
  tx = {};
  {
    std::unique_lock lk(log->mu);
    ASSERT_TRUE(log->cv.wait_for(lk, 30s, [&] { return log->closed; }));
  }
  (void)rt::block_on(runtime.executor(), task.join());

  std::lock_guard lk(log->mu);
  // The three keystrokes ready together went in one write, first.
  ASSERT_GE(log->writes.front().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_LT(log->writes.front()[i], kPieceFrame);
  std::size_t pieces = 0;
  for (std::size_t w = 0; w < log->writes.size(); ++w) {
    const auto& sizes = log->writes[w];
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] != kPieceFrame) continue;
      ++pieces;
      EXPECT_EQ(i + 1, sizes.size()) << "write " << w << " has frames sealed after its piece";
    }
  }
  EXPECT_GE(pieces, 100u);
  // The two late keystrokes go out, passing at most the one piece sealed
  // and not yet written when they came; the full window holds back the rest.
  std::size_t keystrokes = 0, pieces_after = 0;
  for (const auto& sizes : log->writes)
    for (auto n : sizes) {
      if (n < kPieceFrame)
        ++keystrokes;
      else if (keystrokes > 3)
        ++pieces_after;
    }
  EXPECT_EQ(keystrokes, 5u);
  EXPECT_LE(pieces_after, 1u);
}

// A frame holding one full bulk piece.
constexpr std::size_t kFullPiece = 1 + 1 + 16512 + 16;

// What the sender wrote of a reply of `bytes` at a measured rate of
// 1 GB/s (pieces of 16,512 bytes, 10 ms of the link far above a batch,
// and, with no steady-state sample yet, no spacing), a keystroke ahead of
// it if asked; `start` is what the pacer had heard of before.
struct FullRateRun {
  std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
  std::uint64_t start = 0;
};

FullRateRun run_at_full_rate(std::size_t bytes, bool keystroke_first) {
  FullRateRun run;
  rt::ManualClock clock;
  rt::Runtime runtime{1};
  auto channel = SecureChannel::make(run.log, {fixed_key(1), fixed_key(2)});
  auto [tx, inputs] = link_inputs_new();
  if (keystroke_first) {
    EXPECT_EQ(tx.main.try_send(keystroke()), rt::TrySend::sent);
  }
  EXPECT_EQ(tx.main.try_send(reply(bytes)), rt::TrySend::sent);
  auto shared = link_shared_new(channel.sender.sent_total(), clock.now());
  pace_sample_window_push(shared->pacer.max_rate_all, clock.now(), 1e9);
  shared->pacer.min_rtt = 10ms;
  run.log->shared = shared;
  run.start = shared->pacer.sent;
  tx.second = {};
  tx.bulk = {};
  auto task = rt::spawn(runtime.executor(), pace_sender_run(std::move(channel.sender), shared,
                                                            std::move(inputs), clock));
  {
    std::unique_lock lk(run.log->mu);
    EXPECT_TRUE(run.log->cv.wait_for(lk, 30s, [&] {
      std::size_t full = 0;
      for (const auto& sizes : run.log->writes)
        for (auto n : sizes) full += n == kFullPiece;
      return full >= bytes / 16512;
    }));
  }
  tx = {};
  (void)rt::block_on(runtime.executor(), task.join());
  return run;
}

TEST(PacedSender, AtFullRateBulkAloneGoesInLargeBatchesAndPieceByPieceAfterAKeystroke) {
  struct Case {
    const char* name;
    bool keystroke_first;
    std::size_t most_pieces_per_write;
  };
  for (const Case& c : {Case{"bulk alone: thirty-two pieces to a write", false, 32},
                        Case{"after a keystroke: one", true, 1}}) {
    SCOPED_TRACE(c.name);
    const FullRateRun run = run_at_full_rate(2000000, c.keystroke_first);
    std::lock_guard lk(run.log->mu);
    std::size_t most = 0;
    for (const auto& sizes : run.log->writes)
      most = std::max<std::size_t>(most, std::count(sizes.begin(), sizes.end(), kFullPiece));
    EXPECT_EQ(most, c.most_pieces_per_write);
  }
}

TEST(PacedSender, AtFullRateTheNextBatchSealsWhileTheOneBeforeItIsWritten) {
  // Bulk alone goes in batches of thirty-two pieces; each is staged,
  // committed and handed to the helpers before the batch ahead of it is
  // written, so at a write the pacer has heard of a whole batch more than
  // was written.
  const FullRateRun run = run_at_full_rate(4000000, false);
  std::lock_guard lk(run.log->mu);
  std::uint64_t written = run.start, most_ahead = 0;
  for (std::size_t w = 0; w < run.log->writes.size(); ++w) {
    for (auto n : run.log->writes[w]) written += n;
    most_ahead = std::max(most_ahead, run.log->sent_at[w] - std::min(written, run.log->sent_at[w]));
  }
  if (secure::helpers_count() > 0) {
    EXPECT_GE(most_ahead, 32 * kFullPiece);
  } else {
    EXPECT_LT(most_ahead, 32 * kFullPiece);  // nothing to hand the sealing to
  }
}

TEST(PacedSender, AFailedWriteEndsIt) {
  // Whether more is queued behind the failed write or nothing is left to
  // send, the sender ends rather than waiting on.
  struct Case {
    const char* name;
    std::size_t fail_from;
    bool transfer;
  };
  for (const Case& c : {Case{"idle after it", 0, false}, Case{"during a transfer", 2, true}}) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    rt::Runtime runtime{2};
    auto log = std::make_shared<WriteLog>();
    log->fail_from = c.fail_from;
    auto channel = SecureChannel::make(log, {fixed_key(1), fixed_key(2)});
    auto [tx, inputs] = link_inputs_new();
    ASSERT_EQ(tx.main.try_send(keystroke()), rt::TrySend::sent);
    if (c.transfer) {
      ASSERT_EQ(tx.main.try_send(reply(400000)), rt::TrySend::sent);
    }
    auto shared = link_shared_new(channel.sender.sent_total(), clock.now());
    auto task = rt::spawn(runtime.executor(), pace_sender_run(std::move(channel.sender), shared,
                                                              std::move(inputs), clock));
    // The main input stays open: only the failure can end the sender.
    auto ended =
        rt::block_on(runtime.executor(), rt::timeout(rt::system_clock(), 30s, task.join()));
    EXPECT_TRUE(ended.ok());
    std::lock_guard lk(log->mu);
    EXPECT_EQ(log->writes.size(), c.fail_from);
    EXPECT_FALSE(log->closed);
  }
}

}  // namespace
