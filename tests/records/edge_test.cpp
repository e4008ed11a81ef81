// The examples and edge cases of the records: absent optional members,
// items posted to a stream, the records read back from the user interface,
// and the fields derived from codes.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <mutex>

#include <zstd.h>

#include "records/rows.hpp"
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/bridge/args.hpp"
#include "tamba-ffi/bridge/ports.hpp"
#include "tamba-ffi/records/derive.hpp"

// Byte fixtures keep their hand-made layout.
// clang-format off

namespace tamba::records_test {
namespace {

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

template <class T>
Bytes lib(const T& v) {
  return ffi::encoded(v).bytes;
}

TEST(RecordEdges, InputRejectedIsTagSevenAndTheHandle) {
  EXPECT_EQ(lib(UiCoreEvent{ce::InputRejected{5}}), bytes_of({7, 0, 0, 0, 5, 0, 0, 0}));
}

TEST(RecordEdges, AdminConnectedIsTheTagAlone) {
  EXPECT_EQ(lib(UiAdminEvent{ae::Connected{}}), bytes_of({0, 0, 0, 0}));
}

// Absent optional members end their records with a single 0 byte.
TEST(RecordEdges, AbsentOptionalsAreOneZeroByte) {
  ce::AgentEvents events{};
  events.session = 3;
  events.reset = true;
  events.cached = true;
  EXPECT_EQ(lib(UiCoreEvent{events}),
            Enc().le(14, 4).le(3, 4).flag(true).flag(false).flag(false).flag(true).count(0).flag(false).b);

  ae::PairProgress progress{};
  progress.state = 2;
  progress.sas = "12";
  EXPECT_EQ(lib(UiAdminEvent{progress}), Enc().le(8, 4).le(2, 4).str("12").str("").str("").flag(false).b);

  GitCommitFilesResult files{};
  files.message = "m";
  EXPECT_EQ(lib(files), Enc().count(0).flag(false).str("m").flag(false).b);

  UiFeedbackPush hello{};
  hello.kind = "hello";
  hello.unread_user = 4;
  EXPECT_EQ(lib(UiCoreEvent{ce::FeedbackPush{hello}}),
            Enc().le(23, 4).str("hello").str("").str("").le(4, 8).flag(false).b);
}

// Optional results: absent is the byte 0; present is 1 and the record.
TEST(RecordEdges, OptionalResults) {
  EXPECT_EQ(lib(std::optional<UiPairCode>{}), bytes_of({0}));
  EXPECT_EQ(lib(std::optional<UiPairCode>{UiPairCode{"ABCD", "pc", "AB CD"}}),
            Enc().flag(true).str("ABCD").str("pc").str("AB CD").b);
  EXPECT_EQ(lib(std::optional<UiVoiceHost>{}), bytes_of({0}));
}

// An absent list and a present empty one differ on the wire.
TEST(RecordEdges, OptionalListPresentButEmpty) {
  UiAgentStatus absent{}, empty{};
  empty.queued.emplace();
  const Bytes a = lib(absent), e = lib(empty);
  ASSERT_EQ(e.size(), a.size() + 4);
  // Fields before `queued`: i32, string, i64, string, bool, string, opt,
  // string, opt, u32, u32, string, list.
  const std::size_t at = 4 + 4 + 8 + 4 + 1 + 4 + 1 + 4 + 1 + 4 + 4 + 4 + 4;
  EXPECT_EQ(a[at], 0);
  EXPECT_EQ(Bytes(e.begin() + at, e.begin() + at + 5), bytes_of({1, 0, 0, 0, 0}));
}

TEST(RecordEdges, ProjectsNotKnown) {
  EXPECT_EQ(lib(UiCoreEvent{ce::Projects{"pc", {}, false}}), Enc().le(21, 4).str("pc").count(0).flag(false).b);
}

TEST(RecordEdges, DaemonSessionListWithoutUnreachablePeers) {
  Fill f;
  ae::Sessions s{};
  f.e.le(3, 4);
  f.flag(s.all_devices);
  f.list(s.sessions, [](Fill& g, UiDaemonSession& x) { fill(g, x); });
  f.flag(s.paused);
  f.e.count(0);
  ASSERT_EQ(s.sessions.size(), 2u);
  EXPECT_EQ(lib(UiAdminEvent{s}), f.e.b);
}

TEST(RecordEdges, FloatIsIeeeDoubleLittleEndian) {
  EXPECT_EQ(lib(UiUsageLimit{60, 1.5, -1}),
            Enc().le(60, 4).cat(bytes_of({0, 0, 0, 0, 0, 0, 0xF8, 0x3F})).le(~0ull, 8).b);
}

// Stream items go out as a reply of action 0 and the item.
std::mutex g_lock;
std::vector<Bytes> g_posted;
bool capture(std::int64_t port, BridgeMessage* m) {
  std::lock_guard lock(g_lock);
  if (port == 41) g_posted.emplace_back(m->bytes, m->bytes + m->length);
  return true;
}

TEST(RecordEdges, StreamSinkPostsItemsAfterActionZero) {
  ffi::bridge::store_post(capture);
  {
    ffi::bridge::StreamSink sink(41);
    EXPECT_TRUE(sink.add(UiAdminEvent{ae::Connected{}}));
    EXPECT_TRUE(sink.add(UiCoreEvent{ce::InputRejected{5}}));
  }
  ffi::bridge::store_post(nullptr);
  std::lock_guard lock(g_lock);
  EXPECT_EQ(g_posted, (std::vector<Bytes>{bytes_of({0, 0, 0, 0, 0}), bytes_of({0, 7, 0, 0, 0, 5, 0, 0, 0}),
                                          bytes_of({2})}));
}

// The records the user interface sends back read in the order they are
// written, and agree with the bridge's own argument readers.
template <class T>
T read_filled(Bytes& wire) {
  Fill f;
  T v{};
  fill(f, v);
  wire = f.e.b;
  return v;
}

template <class T>
void expect_reads_back() {
  Bytes wire;
  const T want = read_filled<T>(wire);
  ffi::bridge::Reader r(wire.data(), wire.size(), wire.size());
  EXPECT_EQ(ffi::read<T>(r), want);
  EXPECT_NO_THROW(r.finish());
}

TEST(RecordReading, InputRecordsReadBack) {
  expect_reads_back<UiHarness>();
  expect_reads_back<UiHarnessMode>();
  expect_reads_back<UiLaunchCommand>();
  expect_reads_back<UiLaunchEnv>();
  expect_reads_back<UiLaunchPermission>();
}

TEST(RecordReading, AgreesWithTheBridgeReaders) {
  Bytes wire;
  const auto harness = read_filled<UiHarness>(wire);
  ffi::bridge::Reader a(wire.data(), wire.size(), wire.size());
  EXPECT_EQ(ffi::bridge::read_harness(a), harness);

  const auto command = read_filled<UiLaunchCommand>(wire);
  ffi::bridge::Reader b(wire.data(), wire.size(), wire.size());
  EXPECT_EQ(ffi::bridge::read_launch_command(b), command);
}

TEST(RecordReading, BadInputAborts) {
  using ffi::bridge::Abort;
  struct Bad {
    const char* what;
    Bytes wire;
  };
  const Bad bad[] = {
      {"short", bytes_of({1, 0, 0, 0, 'a', 1, 0})},
      {"invalid UTF-8", Enc().le(2, 4).cat(bytes_of({0xC3, 0x28})).count(0).flag(false).b},
      {"negative count", Enc().str("p").le(0xFFFFFFFF, 4).flag(false).b},
      // Each permission takes at least nine bytes; a count the rest cannot
      // hold fails before anything is reserved.
      {"count beyond the bytes left", Enc().str("p").le(0x7FFFFFFF, 4).flag(false).b},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    ffi::bridge::Reader r(c.wire.data(), c.wire.size(), c.wire.size());
    EXPECT_THROW(ffi::read<UiLaunchPermission>(r), Abort);
  }
  const Bytes too_many_modes = Enc().le(0, 4).str("").str("").str("").str("").count(3).b;
  ffi::bridge::Reader r(too_many_modes.data(), too_many_modes.size(), too_many_modes.size());
  EXPECT_THROW(ffi::read<UiHarness>(r), Abort);
}

// Derived fields.

TEST(RecordDerived, ViewStateSizeFlags) {
  struct Row {
    bool you_control;
    std::int32_t size, mode;
    bool own_size, host_sized;
  };
  const Row rows[] = {
      {true, 2, 1, true, true},    {true, 0, 0, true, false},  {true, 0, 2, true, false},
      {true, 0, 1, false, false},  {true, 1, 0, false, true},  {false, 2, 0, false, true},
      {false, 0, 0, false, false}, {false, 1, 1, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.you_control << " size " << r.size << " mode " << r.mode);
    EXPECT_EQ(ffi::view_own_size(r.you_control, r.size, r.mode), r.own_size);
    EXPECT_EQ(ffi::view_host_sized(r.size), r.host_sized);
  }
}

TEST(RecordDerived, SessionFeatureFlags) {
  struct Row {
    std::vector<std::string> features;
    std::array<bool, 6> flags;  // app, menu_text, panels, lists, send_queued, typed_draft
  };
  const Row rows[] = {
      {{}, {false, false, false, false, false, false}},
      {{"app", "lists"}, {true, false, false, true, false, false}},
      {{"typed_draft", "menu_text", "panels", "send_queued"}, {false, true, true, false, true, true}},
      // Whole names only, in their case.
      {{"App", "apps", "menu", "panel", "send_queued "}, {false, false, false, false, false, false}},
  };
  for (const auto& r : rows) {
    UiSession s{};
    s.can_app = s.can_menu_text = s.can_panels = s.can_lists = s.can_send_queued = s.can_typed_draft = true;
    ffi::set_session_features(s, r.features);
    EXPECT_EQ((std::array<bool, 6>{s.can_app, s.can_menu_text, s.can_panels, s.can_lists, s.can_send_queued,
                                   s.can_typed_draft}),
              r.flags);
  }
}

TEST(RecordDerived, SessionProgressAndNotice) {
  using ffi::TermNoticeReading;
  using ffi::TermProgressReading;
  struct Row {
    std::optional<TermProgressReading> progress;
    std::int32_t state, percent;
  };
  const Row rows[] = {
      {std::nullopt, 0, -1},
      {TermProgressReading{0, 0}, 1, 0},
      {TermProgressReading{1, 40}, 2, 40},
      {TermProgressReading{4, 100}, 5, 100},
      {TermProgressReading{std::numeric_limits<std::int32_t>::max(), 7}, std::numeric_limits<std::int32_t>::max(), 7},
  };
  for (const auto& r : rows) {
    UiSession s{};
    s.progress_state = 9;
    ffi::set_session_progress(s, r.progress);
    EXPECT_EQ(s.progress_state, r.state);
    EXPECT_EQ(s.progress_percent, r.percent);
  }

  UiSession s{};
  ffi::set_session_notice(s, TermNoticeReading{~0ull, "Build", "done"});
  EXPECT_EQ(s.notice_at_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s.notice_title, "Build");
  EXPECT_EQ(s.notice_body, "done");
  ffi::set_session_notice(s, std::nullopt);
  EXPECT_EQ(s.notice_at_ms, 0);
  EXPECT_EQ(s.notice_title, "");
  EXPECT_EQ(s.notice_body, "");

  // Without either, the session's bytes from `notice_at_ms` on: 0, two
  // empty strings, 0, -1, and no detected harness.
  ffi::set_session_progress(s, std::nullopt);
  const Bytes wire = lib(s);
  const Bytes tail = Enc().le(0, 8).str("").str("").le(0, 4).le(0xFFFFFFFF, 4).flag(false).b;
  ASSERT_GE(wire.size(), tail.size());
  EXPECT_EQ(Bytes(wire.end() - static_cast<std::ptrdiff_t>(tail.size()), wire.end()), tail);
}

TEST(RecordDerived, Battery) {
  using ffi::BatteryReading;
  EXPECT_EQ(ffi::battery_fields(std::nullopt), std::make_pair(-1, false));
  EXPECT_EQ(ffi::battery_fields(BatteryReading{57, true}), std::make_pair(57, true));
  EXPECT_EQ(ffi::battery_fields(BatteryReading{100, false}), std::make_pair(100, false));
  EXPECT_EQ(ffi::battery_fields(BatteryReading{250, true}), std::make_pair(100, true));
  EXPECT_EQ(ffi::battery_fields(BatteryReading{0xFFFFFFFFu, false}), std::make_pair(100, false));
}

TEST(RecordDerived, PushKind) {
  struct Row {
    std::int32_t code;
    const char* kind;
    bool quiet;
  };
  for (const Row& r : {Row{1, "approval", false}, Row{2, "done", false}, Row{3, "bell", false},
                       Row{4, "done", true}, Row{0, "", false}, Row{5, "", false}, Row{7, "", false},
                       Row{-1, "", false}}) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(ffi::push_kind_text(r.code), r.kind);
    EXPECT_EQ(ffi::push_quiet(r.code), r.quiet);
  }
}

TEST(RecordDerived, FsReadEof) {
  EXPECT_TRUE(ffi::fs_read_eof(0, 10, 10));
  EXPECT_TRUE(ffi::fs_read_eof(8, 4, 10));
  EXPECT_FALSE(ffi::fs_read_eof(0, 9, 10));
  EXPECT_TRUE(ffi::fs_read_eof(0, 0, 0));
  EXPECT_FALSE(ffi::fs_read_eof(std::numeric_limits<std::int64_t>::min(), 1, 0));
  EXPECT_TRUE(ffi::fs_read_eof(std::numeric_limits<std::int64_t>::max(), ~0ull,
                               std::numeric_limits<std::int64_t>::max()));
}

Bytes zstd(std::string_view plain) {
  Bytes out(ZSTD_compressBound(plain.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  out.resize(n);
  return out;
}

// The file-tree operation's listing, through the conversion the operation uses.
tamba::Result<UiFsTree, ApiError> tree_of(const Bytes& packed, std::uint64_t packed_len) {
  proto::v1::FsTreeListing m;
  m.packed = proto::Bytes(std::vector<std::uint8_t>(packed));
  m.packed_len = static_cast<std::uint32_t>(packed_len);
  return ffi::fs_tree_to_api(m);
}

TEST(RecordDerived, TreePathsUnpack) {
  using namespace std::string_literals;
  const std::string listing = "a\0\0b\0"s;
  struct Row {
    const char* what;
    Bytes packed;
    std::uint64_t packed_len;
    std::vector<std::string> paths;
  };
  const Row rows[] = {
      {"empty listing", {}, 0, {}},
      {"empty listing, any length", {}, 99, {}},
      {"zero bytes cut, empty pieces dropped", zstd(listing), listing.size(), {"a", "b"}},
      {"last piece without a zero byte", zstd("dir/x\0dir/y"s), 11, {"dir/x", "dir/y"}},
      {"invalid UTF-8 replaced", zstd("ok\0\xFF\x41"s), 5, {"ok", "\xEF\xBF\xBD" "A"}},
      {"only zero bytes", zstd("\0\0\0"s), 3, {}},
      {"at the limit", zstd(std::string(16'777'216, 'p')), 16'777'216, {std::string(16'777'216, 'p')}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto got = tree_of(r.packed, r.packed_len);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->paths, r.paths);
  }
}

TEST(RecordDerived, TreePathsBadListingIsBadRequest) {
  using namespace std::string_literals;
  Bytes cut_short = zstd("abcdefgh\0"s);
  cut_short.resize(cut_short.size() - 2);
  struct Row {
    const char* what;
    Bytes packed;
    std::uint64_t packed_len;
    std::string_view message;  // the unpack failure's text, or its start
  };
  const Row rows[] = {
      {"above the limit", zstd("a\0"s), 16'777'217, "output too large"},
      {"not a zstd frame", bytes_of({1, 2, 3, 4, 5}), 10, "bad compressed output: "},
      {"longer than packed_len", zstd("abcdef\0"s), 3, "bad compressed output: "},
      {"cut short", cut_short, 9, "bad compressed output: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto got = tree_of(r.packed, r.packed_len);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, "bad_request");
    EXPECT_TRUE(got.error().message.starts_with(r.message)) << got.error().message;
  }
}

TEST(RecordDerived, SaturatingCounters) {
  EXPECT_EQ(ffi::saturate_i64(0), 0);
  EXPECT_EQ(ffi::saturate_i64(9223372036854775807ull), 9223372036854775807ll);
  EXPECT_EQ(ffi::saturate_i64(9223372036854775808ull), 9223372036854775807ll);
  EXPECT_EQ(ffi::saturate_i64(~0ull), 9223372036854775807ll);
}

TEST(RecordDerived, CodeTexts) {
  struct Row {
    std::string_view (*text)(std::int32_t) noexcept;
    std::int32_t code;
    const char* want;
  };
  const Row rows[] = {
      {ffi::action_outcome_text, 0, "ok"},       {ffi::action_outcome_text, 1, "stale"},
      {ffi::action_outcome_text, 2, "busy"},     {ffi::action_outcome_text, 3, "failed"},
      {ffi::action_outcome_text, 4, "unsupported"}, {ffi::action_outcome_text, -1, "unsupported"},
      {ffi::panel_note_text, 1, "api_billed"},   {ffi::panel_note_text, 2, "codex_api_key"},
      {ffi::panel_note_text, 3, "no_quota"},     {ffi::panel_note_text, 0, ""},
      {ffi::panel_note_text, 7, ""},             {ffi::voice_state_text, 0, "opening"},
      {ffi::voice_state_text, 1, "loading"},     {ffi::voice_state_text, 2, "listening"},
      {ffi::voice_state_text, 3, "done"},        {ffi::voice_state_text, 4, "failed"},
      {ffi::voice_state_text, 5, ""},            {ffi::computer_status_text, 0, "offline"},
      {ffi::computer_status_text, 4, "unpaired"}, {ffi::computer_status_text, 7, "update_here"},
      {ffi::computer_status_text, 8, "offline"}, {ffi::activity_kind_text, 1, "peer_connected"},
      {ffi::activity_kind_text, 8, "control_released"}, {ffi::activity_kind_text, 10, "paired"},
      {ffi::activity_kind_text, 0, ""},          {ffi::activity_kind_text, 11, ""},
      {ffi::agent_state_text, 1, "idle"},        {ffi::agent_state_text, 2, "working"},
      {ffi::agent_state_text, 3, "approval"},    {ffi::agent_state_text, 4, "choice"},
      {ffi::agent_state_text, 0, "unknown"},     {ffi::agent_state_text, 9, "unknown"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.want << " " << r.code);
    EXPECT_EQ(r.text(r.code), r.want);
  }
}

TEST(RecordDerived, ListKindAndRowShapeOutOfRangeAreZero) {
  for (std::int32_t k : {0, 1, 2}) EXPECT_EQ(ffi::open_list_kind(k), k);
  for (std::int32_t k : {3, 5, -1, std::numeric_limits<std::int32_t>::min()}) EXPECT_EQ(ffi::open_list_kind(k), 0);
  for (std::int32_t s : {0, 1, 2, 3}) EXPECT_EQ(ffi::row_shape(s), s);
  for (std::int32_t s : {4, -1, std::numeric_limits<std::int32_t>::max()}) EXPECT_EQ(ffi::row_shape(s), 0);
}

TEST(RecordDerived, SettingsInByteOrderOfTheKey) {
  const auto pairs = ffi::sorted_settings({{"b", "2"}, {"B", "3"}, {"\xC3\xA9", "4"}, {"a", "1"}});
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.label);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(pairs[1].value, "1");
}

TEST(RecordDerived, ForwardsByComputerThenPort) {
  std::vector<UiForward> forwards = {
      {"pc2", 80, 1, 0, "", "", ""},         {"\xC3\xA9", 22, 2, 0, "", "", ""},
      {"pc1", 8080, 3, 0, "", "", ""},       {"pc1", 443, 4, 0, "", "", ""},
      {"PC", 65535, 5, 0, "", "", ""},       {"pc1", 3000, 6, 0, "", "", ""},
  };
  ffi::sort_forwards(forwards);
  std::vector<std::pair<std::string, std::uint16_t>> order;
  for (const auto& f : forwards) order.emplace_back(f.device_id, f.remote_port);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint16_t>>{
                       {"PC", 65535}, {"pc1", 443}, {"pc1", 3000}, {"pc1", 8080}, {"pc2", 80}, {"\xC3\xA9", 22}}));
}

TEST(RecordDerived, ServerStateAndWakeOnlyWhenChanged) {
  ffi::RepeatFilter filter;
  const UiCoreEvent up{ce::ServerState{true, "", ""}};
  const UiCoreEvent moved{ce::ServerState{false, "", ""}};
  EXPECT_TRUE(filter.admit(up));
  EXPECT_FALSE(filter.admit(up));
  EXPECT_TRUE(filter.admit(moved));
  EXPECT_TRUE(filter.admit(up));

  UiWake a{};
  a.device_id = "pc1";
  a.state = "waking";
  UiWake b = a;
  b.device_id = "pc2";
  EXPECT_TRUE(filter.admit(UiCoreEvent{ce::Wake{a}}));
  EXPECT_TRUE(filter.admit(UiCoreEvent{ce::Wake{b}}));  // another computer
  EXPECT_FALSE(filter.admit(UiCoreEvent{ce::Wake{a}}));
  a.state = "failed";
  a.reason = "no_answer";
  EXPECT_TRUE(filter.admit(UiCoreEvent{ce::Wake{a}}));
  EXPECT_FALSE(filter.admit(UiCoreEvent{ce::Wake{b}}));
  // Other items always pass.
  EXPECT_TRUE(filter.admit(UiCoreEvent{ce::InputRejected{1}}));
  EXPECT_TRUE(filter.admit(UiCoreEvent{ce::InputRejected{1}}));
}

}  // namespace
}  // namespace tamba::records_test
// clang-format on
