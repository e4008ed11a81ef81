/*
 * Checks the encrypted conversation cache from opening to clearing, both through its own calls and
 * with raw SQL on the same database handle. Most tests use a fixture that opens a cache in a
 * temporary folder on a manual clock, so stored times can be compared exactly. The usual path is a
 * reset to create the conversation row, appends to build block rows, then range or tail reads; an
 * append without a matching row stores nothing. The sealing and unpacking helpers are tested
 * without a database.
 */
#include <gtest/gtest.h>

#include "convo/convo_fixture.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-core/session/convo/seal.hpp"

#include <zstd.h>
#include <algorithm>

namespace tamba::core::test_convo {
namespace {

using Rows = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(ConvoOpen, KeyMustBe32Bytes) {
  tamba::test::TempDir dir;
  // Covers an empty key and the sizes on either side of 32, so a check that is off by one in
  // either direction shows up.
  for (std::size_t n : {0, 31, 33}) {
    std::vector<std::uint8_t> key(n, 7);
    auto r = convo::convo_cache_open(dir / "c.db", key);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message(), "a 32-byte key");
  }
  auto ok = convo::convo_cache_open(dir / "c.db", kKey);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*store::store_user_version(ok->db), 1u);
  auto mode = ok->db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(ConvoOpen, ReopensAnExistingCache) {
  tamba::test::TempDir dir;
  {
    // The inner scope destroys this cache before the second open, so the events read afterwards
    // must have come from disk. The reset has to come first: an append finds no conversation row
    // without it.
    auto c = convo::convo_cache_open(dir / "c.db", kKey);
    convo::convo_reset(*c, kDev, kSess, kConv, nullptr);
    convo::convo_append_events(*c, kDev, kSess, kConv, evs(1, 3), std::nullopt);
  }
  auto c = convo::convo_cache_open(dir / "c.db", kKey);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(seqs(convo::convo_read_tail(*c, kDev, kSess, 10)), span_of(1, 3));
}

// Each case appends its batches in order, then checks the block rows.
struct AppendCase {
  const char* name;
  // Each inner list is one append call, so splitting the same events differently can exercise
  // merging with rows that are already stored.
  std::vector<convo::AgentEvents> batches;
  // Expected first and last seq of each stored block, in ascending order.
  Rows rows;
};

TEST_F(ConvoTest, AppendBuildsBlocks) {
  // A row covers consecutive seqs. Input 5, 6, 9, 6 is sorted and its duplicate dropped, which
  // leaves 5-6 and, after the hole, 9-9. Blocks of 1-5 and 8-10 stay apart until 6-7 fills the
  // hole, and then become one row 1-10. A full block is not extended: after 1-200, seq 201 starts
  // a row of its own.
  const std::vector<AppendCase> cases = {
      {"gap and duplicate", {{ev(5), ev(6, "first"), ev(9), ev(6, "second")}}, {{5, 6}, {9, 9}}},
      {"seq 0 never stored", {{ev(0), ev(1), ev(0)}}, {{1, 1}}},
      {"unsorted input", {{ev(3), ev(1), ev(2)}}, {{1, 3}}},
      {"450 in blocks of 200", {evs(1, 450)}, {{1, 200}, {201, 400}, {401, 450}}},
      {"full block left alone", {evs(1, 200), {ev(201)}}, {{1, 200}, {201, 201}}},
      {"event inside a full block rewrites it",
       {evs(1, 200), {ev(201)}, {ev(150, "new")}},
       {{1, 200}, {201, 201}}},
      {"touching small block merged", {evs(1, 9), evs(10, 20)}, {{1, 20}}},
      {"run bridging two blocks", {evs(1, 5), evs(8, 10), evs(6, 7)}, {{1, 10}}},
      {"overlap replaces", {evs(1, 10), evs(5, 12)}, {{1, 12}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one cache, so the previous case's rows must go first or they would merge
    // with this one's. That removes the conversation row too, hence the new start before any
    // append.
    convo::convo_forget_device(c(), kDev);
    start();
    for (const auto& b : k.batches) append(b);
    EXPECT_EQ(block_rows(), k.rows);
  }
}

TEST_F(ConvoTest, LaterDuplicateAndNewerVersionWin) {
  start();
  append({ev(5), ev(6, "first"), ev(9), ev(6, "second")});
  // The upper bound is exclusive: reading before 7 can return 5 and 6 but not 9. The text then
  // tells which of the two events numbered 6 was stored, something the block rows cannot show.
  auto got = convo::convo_read_range(c(), kDev, kSess, 7, 10);
  ASSERT_EQ(seqs(got), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(text_of(got[1]), "second");

  append(evs(1, 200));
  // Replaces one event in the middle of a stored block. Reading a single event before 151 then
  // picks out exactly seq 150.
  append({ev(150, "new")});
  got = convo_read_range(c(), kDev, kSess, 151, 1);
  ASSERT_EQ(seqs(got), (std::vector<std::uint64_t>{150}));
  EXPECT_EQ(text_of(got[0]), "new");
}

TEST_F(ConvoTest, AppendNeedsTheRowsConversation) {
  // No row at all.
  append(evs(1, 3));
  EXPECT_TRUE(block_rows().empty());
  // An append does not create the conversation row by itself.
  EXPECT_FALSE(convo::convo_read_conv(c(), kDev, kSess));

  start();
  const auto updated = column("updated_ms");
  // Moves time on so that an unwanted write of the update time would give a different value from
  // the one saved above.
  clock_.advance(std::chrono::seconds(5));
  // The conversation differs from the row's, so the whole call is ignored: the events, the update
  // time and also the host first value of 42.
  convo::convo_append_events(c(), kDev, kSess, "other", evs(1, 3), 42);
  EXPECT_TRUE(block_rows().empty());
  EXPECT_EQ(column("updated_ms"), updated);
  EXPECT_EQ(column("host_first"), 0);

  convo_append_events(c(), kDev, kSess, kConv, {}, 42);  // host first alone
  EXPECT_EQ(column("host_first"), 42);
  EXPECT_EQ(column("updated_ms"), updated);
  // With no host first given, the stored 42 stays, while the new event moves the update time to
  // the present.
  convo_append_events(c(), kDev, kSess, kConv, evs(1, 1), std::nullopt);
  EXPECT_EQ(column("updated_ms"), static_cast<std::int64_t>(clock_.now_ms()));
  EXPECT_EQ(column("host_first"), 42);
}

struct ReadCase {
  const char* name;
  // Exclusive upper bound for a range read.
  std::uint64_t before;  // 0: the tail
  std::uint64_t limit;
  std::vector<std::uint64_t> want;
};

TEST_F(ConvoTest, ReadsJoinUpWithoutAGap) {
  start();
  append(evs(1, 100));
  append(evs(150, 200));
  EXPECT_EQ(convo::convo_block_ranges(c(), kDev, kSess),
            (std::vector<convo::SeqRange>{{1, 100}, {150, 200}}));
  // A read returns the run that ends just below its bound and stops at the first hole. Before 101
  // with limit 30 gives 71-100. Before 150 gives nothing, because 149 is not stored, and the read
  // does not jump back to 100. A tail of 100 gives just the 51 events 150-200 for the same reason.
  const std::vector<ReadCase> cases = {
      {"30 before 101", 101, 30, span_of(71, 100)},
      {"before the gap's end", 150, 10, {}},
      {"inside the gap", 120, 10, {}},
      {"limit past the start", 50, 1000, span_of(1, 49)},
      {"before 1", 1, 10, {}},
      {"limit 0", 101, 0, {}},
      {"inside a range", 180, 5, span_of(175, 179)},
      {"tail of 10", 0, 10, span_of(191, 200)},
      {"tail past the range", 0, 100, span_of(150, 200)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = k.before == 0 ? convo::convo_read_tail(c(), kDev, kSess, k.limit)
                             : convo::convo_read_range(c(), kDev, kSess, k.before, k.limit);
    EXPECT_EQ(seqs(got), k.want);
  }
  // A session without any rows reads as empty, not as an error.
  EXPECT_TRUE(convo::convo_read_tail(c(), kDev, "none", 10).empty());
}

TEST_F(ConvoTest, TailGathersTheNewestBlocksBelowAGap) {
  start();
  append(evs(1, 50));
  append(evs(60, 450));  // three blocks above the gap
  // 300 events are more than one block holds, so the read must join blocks and cut into the oldest
  // one: 450 - 300 + 1 = 151. Asking for 1000 still stops at 60, since 59 is missing.
  EXPECT_EQ(seqs(convo::convo_read_tail(c(), kDev, kSess, 300)), span_of(151, 450));
  EXPECT_EQ(seqs(convo::convo_read_tail(c(), kDev, kSess, 1000)), span_of(60, 450));
  EXPECT_EQ(seqs(convo::convo_read_tail(c(), kDev, kSess, 1)), span_of(450, 450));
}

TEST_F(ConvoTest, ResetStartsOverOnANewConversation) {
  start();
  convo::convo_append_events(c(), kDev, kSess, kConv, evs(1, 5), 3);
  convo::convo_touch_opened(c(), kDev, kSess);
  v1::SessionInfo ended;
  ended.id = std::string(kSess);
  ended.conversation = std::string(kConv);
  ended.ended_at_ms = 123;
  convo::convo_mark_ended(c(), kDev, ended);
  const auto opened = column("opened_ms");
  // Guards the later comparison: had the touch stored nothing, an unchanged opened time would
  // prove nothing.
  ASSERT_GT(opened, 0);

  // Same conversation: only the description changes.
  v1::SessionInfo info;
  info.title = "refreshed";
  // The conversation matches the stored one, so the blocks and the end time survive and the title
  // is replaced.
  convo::convo_reset(c(), kDev, kSess, kConv, &info);
  EXPECT_EQ(block_rows().size(), 1u);
  EXPECT_EQ(column("ended_ms"), 123);
  EXPECT_EQ(convo::convo_read_conv(c(), kDev, kSess)->info.title, "refreshed");

  // A different conversation for the same session drops the blocks and zeroes the host first and
  // end values. The opened time is kept, as it belongs to the session's use and not to the
  // conversation's content. With a null description the old one stays.
  convo_reset(c(), kDev, kSess, "conv-2", nullptr);
  EXPECT_TRUE(block_rows().empty());
  EXPECT_EQ(column("host_first"), 0);
  EXPECT_EQ(column("ended_ms"), 0);
  EXPECT_EQ(column("opened_ms"), opened);
  auto row = convo::convo_read_conv(c(), kDev, kSess);
  EXPECT_EQ(row->conversation, "conv-2");
  EXPECT_EQ(row->info.title, "refreshed");  // the stored description is kept
  // The description passed in above had no id, so the id read back has to come from the session
  // itself.
  EXPECT_EQ(row->info.id, kSess);

  convo_reset(c(), kDev, "s2", "", nullptr);  // an empty conversation makes no row
  EXPECT_FALSE(convo_read_conv(c(), kDev, "s2"));
}

TEST_F(ConvoTest, FirstEndWins) {
  start();
  v1::SessionInfo s;
  s.id = std::string(kSess);
  s.conversation = std::string(kConv);
  convo::convo_mark_ended(c(), kDev, s);  // ended_at_ms 0: now
  EXPECT_EQ(column("ended_ms"), static_cast<std::int64_t>(clock_.now_ms()));
  // Saved before the clock moves, so a second write using either the current time or the given one
  // would be noticed.
  const auto first = column("ended_ms");
  clock_.advance(std::chrono::seconds(10));
  // 99 is far earlier than the stored time and is still ignored: the first end recorded wins, not
  // the smallest.
  s.ended_at_ms = 99;
  convo_mark_ended(c(), kDev, s);
  EXPECT_EQ(column("ended_ms"), first);
  // An empty conversation must not get past that rule either.
  s.conversation.clear();
  convo_mark_ended(c(), kDev, s);
  EXPECT_EQ(column("ended_ms"), first);
}

TEST_F(ConvoTest, BlobsOpenOnlyInTheirPlaceAndWithTheKey) {
  v1::SessionInfo info;
  info.title = "secret title";
  convo::convo_reset(c(), kDev, kSess, kConv, &info);
  append(evs(1, 3));
  // A block copied to another start, and another session's row, do not open.
  ASSERT_TRUE(c().db
                  .exec("INSERT INTO blocks SELECT device_id, session_id, 100, 102, data FROM "
                        "blocks WHERE first = 1")
                  .ok());
  // The copied row claims 100-102, exactly what this read asks for. Its data was sealed for a
  // block starting at 1, so it does not open, and the read returns nothing instead of events with
  // the wrong seqs.
  EXPECT_TRUE(convo::convo_read_range(c(), kDev, kSess, 103, 3).empty());
  ASSERT_TRUE(c().db
                  .exec("INSERT INTO convs (device_id, session_id, conversation, info) SELECT "
                        "device_id, 's9', conversation, info FROM convs")
                  .ok());
  // The copied row is still found, as its conversation is a plain column. The description was
  // sealed for s1, so it fails to open under s9 and comes back blank, with the id taken from the
  // row.
  auto moved = convo::convo_read_conv(c(), kDev, "s9");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->info.title, "");
  EXPECT_EQ(moved->info.id, "s9");

  // Nothing of the plaintext is in the file.
  auto raw = c().db.prepare("SELECT info FROM convs WHERE session_id = 's1'");
  ASSERT_TRUE(*raw->step());
  const auto blob = *raw->column_blob(0);
  // The search returns the end iterator when the title's bytes occur nowhere in the blob.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), info.title.begin(), info.title.end()),
            blob.end());

  std::array<std::uint8_t, 32> other = kKey;
  // One flipped bit gives a different key of valid length. Opening the cache still succeeds, so a
  // wrong key shows up later, as empty reads and a blank description.
  other[0] ^= 1;
  auto wrong = convo::convo_cache_open(dir_ / "conversations.db", other, clock_);
  ASSERT_TRUE(wrong.ok());
  EXPECT_TRUE(convo::convo_read_tail(*wrong, kDev, kSess, 10).empty());
  EXPECT_EQ(convo_read_conv(*wrong, kDev, kSess)->info.title, "");
}

TEST(ConvoSeal, FormatsAndLimits) {
  const crypto::Secret32 key{std::span<const std::uint8_t, 32>(kKey)};
  // These strings are bound into each sealed blob, so changing their format would leave blobs that
  // are already stored unable to open. The block form also carries the first seq, which ties a
  // block to its place.
  EXPECT_EQ(convo::convo_info_ad("D", "S"), "quorlet/convo/info/v1|D|S");
  EXPECT_EQ(convo::convo_block_ad("D", "S", 201), "quorlet/convo/block/v1|D|S|201");
  const std::vector<std::uint8_t> plain = {1, 2, 3};
  const auto a = convo::convo_info_seal(key, "ad", plain);
  const auto b = convo::convo_info_seal(key, "ad", plain);
  // 12 bytes of nonce, 3 of plaintext and 16 of tag: 31 in all.
  EXPECT_EQ(a.size(), 12u + 3 + 16);
  EXPECT_NE(a, b);  // a fresh nonce every time
  EXPECT_EQ(convo::convo_unseal(key, "ad", a), plain);
  EXPECT_FALSE(convo::convo_unseal(key, "other", a));
  // A copy with a single bit changed must be refused outright, not opened to altered bytes.
  auto bent = a;
  bent.back() ^= 1;
  EXPECT_FALSE(convo::convo_unseal(key, "ad", bent));
  // 11 bytes are too few even for the nonce, so the length has to be checked before the input is
  // split.
  EXPECT_FALSE(convo::convo_unseal(key, "ad", std::span(a).first(11)));
  // An empty plaintext still seals to nonce and tag.
  EXPECT_EQ(convo::convo_unseal(key, "ad", convo::convo_info_seal(key, "ad", {})),
            std::vector<std::uint8_t>{});
}

TEST(ConvoSeal, UnpackStopsAtTheCap) {
  // A frame that declares its size, and one written as a stream (no size).
  std::vector<std::uint8_t> raw(100'000, 'x');
  std::vector<std::uint8_t> sized(ZSTD_compressBound(raw.size()));
  // The buffer starts at the worst-case size and is cut to what the compressor wrote, since
  // left-over bytes would follow the frame.
  sized.resize(ZSTD_compress(sized.data(), sized.size(), raw.data(), raw.size(), 3));
  // The cap is inclusive: 100,000 bytes fit a cap of 100,000 and are refused at 99,999.
  EXPECT_EQ(convo::zstd_unpack_capped(sized, raw.size()), raw);
  EXPECT_FALSE(convo::zstd_unpack_capped(sized, raw.size() - 1));

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Leaves the content size out of the frame header, so unpacking cannot compare a declared size
  // with the cap beforehand and must count as it goes.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<std::uint8_t> streamed(ZSTD_compressBound(raw.size()) + 64);
  ZSTD_outBuffer out{streamed.data(), streamed.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  // Zero means the frame is finished and fully flushed. Any other value would leave a partial
  // frame and spoil the checks below.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  streamed.resize(out.pos);
  // Confirms that the frame really declares no size; otherwise this half would repeat the first.
  ASSERT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(convo::zstd_unpack_capped(streamed, raw.size()), raw);
  EXPECT_FALSE(convo::zstd_unpack_capped(streamed, raw.size() - 1));
  // Cutting 4 bytes off the end leaves the frame incomplete, and that must give no value rather
  // than the part unpacked so far.
  EXPECT_FALSE(
      convo::zstd_unpack_capped(std::span(streamed).first(streamed.size() - 4), raw.size()));
  EXPECT_FALSE(convo::zstd_unpack_capped({}, raw.size()));
}

TEST_F(ConvoTest, ForgetDeleteAndClear) {
  start("a");
  start("b");
  append(evs(1, 3), "a");
  append(evs(1, 3), "b");
  // The same session name under a second device shows that deletions go by device as well as by
  // session.
  convo::convo_reset(c(), "OTHER", "a", kConv, nullptr);
  convo::convo_append_events(c(), "OTHER", "a", kConv, evs(1, 2), std::nullopt);
  EXPECT_GT(convo::convo_cache_total_size(c()), 0);

  convo::convo_delete_one(c(), kDev, "a");
  EXPECT_FALSE(convo::convo_read_conv(c(), kDev, "a"));
  EXPECT_TRUE(block_rows("a").empty());
  EXPECT_EQ(block_rows("b").size(), 1u);

  convo::convo_forget_device(c(), kDev);
  // One conversation is left, the other device's, and its two events are still readable.
  EXPECT_TRUE(convo::convo_list_by_recency(c()).size() == 1u);
  EXPECT_EQ(convo::convo_read_tail(c(), "OTHER", "a", 5).size(), 2u);

  convo::convo_cache_clear(c());
  EXPECT_TRUE(convo::convo_list_by_recency(c()).empty());
  EXPECT_EQ(convo::convo_cache_total_size(c()), 0);
}

TEST_F(ConvoTest, ListMostRecentFirst) {
  start("old");
  clock_.advance(std::chrono::seconds(1));
  start("mid");
  clock_.advance(std::chrono::seconds(1));
  start("new");
  clock_.advance(std::chrono::seconds(1));
  // The update times stand in the order old, mid, new, but opening counts towards recency too. The
  // touch comes a second after "new" was started and so puts "old" in front.
  convo::convo_touch_opened(c(), kDev, "old");
  std::vector<std::string> order;
  for (const auto& conv : convo::convo_list_by_recency(c())) order.push_back(conv.info.id);
  EXPECT_EQ(order, (std::vector<std::string>{"old", "new", "mid"}));
}

}  // namespace
}  // namespace tamba::core::test_convo
