// Uploads and downloads against a scripted computer.
#include <unistd.h>

#include "transfer/fixture.hpp"

namespace tamba::testing {
namespace {

using core::transfer::remote_download_file;
using core::transfer::remote_upload_bytes;
using core::transfer::remote_upload_file;

TEST_F(TransferTest, UploadsMoveExactlyTheBytesOfTheirSource) {
  computer_.features = {"upload"};
  serve({});
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"empty", 0},
                        {"one piece short", 32767},
                        {"1 MB", 1 << 20},
                        {"ends inside a piece of the third window", 2 * 262144 + 40000}};
  for (const Case k : cases) {
    SCOPED_TRACE(k.name);
    const auto before = script_->uploaded().size();
    const std::string bytes = pattern(k.size);
    write_file(path(k.name), bytes);
    const auto id =
        remote_upload_file(env_, runtime_.executor(), "DEV", path(k.name), std::nullopt);
    const auto t = final_of(id);
    EXPECT_EQ(t.state, TransferState::done) << t.error_code << " " << t.error_message;
    EXPECT_EQ(t.total, k.size);
    EXPECT_EQ(t.done, k.size);
    EXPECT_EQ(t.remote_path, "/home/me/Downloads/stored");
    EXPECT_EQ(t.local_path, path(k.name).string());
    EXPECT_EQ(script_->uploaded().substr(before), bytes);
  }
  const auto opens = script_->opens();
  ASSERT_EQ(opens.size(), 4u);
  auto req = proto::decode_slice<v1::FsWriteRequest>(
      std::span(opens[2].body.open()->payload.data(), opens[2].body.open()->payload.size()));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (v1::FsWriteRequest{"1 MB", 1u << 20, ""}));
  EXPECT_EQ(opens[2].body.open()->window, 262144u);
}

TEST_F(TransferTest, BufferUploadAndTheFolderFeature) {
  computer_.features = {"upload"};
  serve({});
  const auto id = remote_upload_bytes(env_, runtime_.executor(), "DEV", "note.txt",
                                      proto::Bytes::copy(std::string_view("hello")));
  EXPECT_EQ(final_of(id).state, TransferState::done);
  EXPECT_EQ(script_->uploaded(), "hello");

  // A target folder needs file_ops, which this computer lacks.
  write_file(path("a"), "x");
  const auto t =
      final_of(remote_upload_file(env_, runtime_.executor(), "DEV", path("a"), "a", "/tmp"));
  EXPECT_EQ(t.state, TransferState::failed);
  EXPECT_EQ(t.error_code, "unsupported");
}

TEST_F(TransferTest, FileThatShrinksWhileSentFailsAndOneThatGrowsSendsItsFirstSize) {
  computer_.features = {"upload"};
  const fs::path p = path("changing");
  write_file(p, pattern(1 << 20));
  Script s;
  s.after_first_piece = [p] { fs::resize_file(p, 40000); };
  serve(std::move(s));
  auto t = final_of(remote_upload_file(env_, runtime_.executor(), "DEV", p, std::nullopt));
  EXPECT_EQ(t.state, TransferState::failed);
  EXPECT_EQ(t.error_code, "local_io");
  EXPECT_EQ(t.error_message, "the file got shorter while it was sent");

  script_.reset();
  write_file(p, pattern(100000));
  Script grow;
  grow.after_first_piece = [p] { std::ofstream(p, std::ios::app) << std::string(50000, 'g'); };
  serve(std::move(grow));
  t = final_of(remote_upload_file(env_, runtime_.executor(), "DEV", p, std::nullopt));
  EXPECT_EQ(t.state, TransferState::done);
  EXPECT_EQ(script_->uploaded(), pattern(100000));
}

TEST_F(TransferTest, MissingLocalFileIsALocalError) {
  computer_.features = {"upload"};
  serve({});
  const auto t =
      final_of(remote_upload_file(env_, runtime_.executor(), "DEV", path("nope"), std::nullopt));
  EXPECT_EQ(t.state, TransferState::failed);
  EXPECT_EQ(t.error_code, "local_io");
  EXPECT_EQ(t.error_message, "No such file or directory");
  EXPECT_TRUE(script_->opens().empty());
}

TEST_F(TransferTest, DownloadBecomesTheLocalFileWithTheAnnouncedTotal) {
  computer_.features = {"files"};
  Script s;
  s.file = pattern(1 << 20);
  serve(std::move(s));
  const auto id = remote_download_file(env_, runtime_.executor(), "DEV", "/srv/file", path("got"));
  const auto t = final_of(id);
  EXPECT_EQ(t.state, TransferState::done) << t.error_code << " " << t.error_message;
  EXPECT_EQ(t.total, 1u << 20);
  EXPECT_EQ(t.done, 1u << 20);
  EXPECT_EQ(read_file(path("got")), pattern(1 << 20));
  EXPECT_FALSE(fs::exists(path("got.part")));
  auto req = proto::decode_slice<v1::FsReadRequest>(
      std::span(script_->opens()[0].body.open()->payload.data(),
                script_->opens()[0].body.open()->payload.size()));
  EXPECT_EQ(*req, (v1::FsReadRequest{"/srv/file", 0, 0}));
}

TEST_F(TransferTest, FailedDownloadsLeaveNoFileBehind) {
  computer_.features = {"files"};
  struct Case {
    const char* name;
    Script script;
    std::string code, message;
  };
  Script short_file;
  short_file.file = pattern(1000);
  short_file.announce = 2000;
  Script no_fin;
  no_fin.file = pattern(70000);
  no_fin.end_without_fin = true;
  Script long_file;
  long_file.file = pattern(3000);
  long_file.announce = 2000;
  Script refused;
  refused.refuse = core::mux::stream_end_of("not_found", "no such file");
  const Case cases[] = {
      {"fewer bytes than announced", short_file, "bad_request",
       "the file got shorter while it was received"},
      {"more bytes than announced", long_file, "bad_request",
       "the file got longer while it was received"},
      {"ended without its final piece", no_fin, "disconnected", "the link closed"},
      {"refused", refused, "not_found", "no such file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve(k.script);
    const auto t =
        final_of(remote_download_file(env_, runtime_.executor(), "DEV", "/srv/file", path(k.name)));
    EXPECT_EQ(t.state, TransferState::failed);
    EXPECT_EQ(t.error_code, k.code);
    EXPECT_EQ(t.error_message, k.message);
    EXPECT_FALSE(fs::exists(path(k.name)));
    EXPECT_FALSE(fs::exists(path(std::string(k.name) + ".part")));
    script_.reset();
  }
}

TEST_F(TransferTest, ExistingDestinationIsNeverReplaced) {
  computer_.features = {"files"};
  Script s;
  s.file = "new contents";
  serve(std::move(s));
  write_file(path("kept"), "old contents");
  const auto t =
      final_of(remote_download_file(env_, runtime_.executor(), "DEV", "/srv/file", path("kept")));
  EXPECT_EQ(t.state, TransferState::failed);
  EXPECT_EQ(t.error_code, "local_io");
  EXPECT_EQ(t.error_message, path("kept").string() + " already exists");
  EXPECT_EQ(read_file(path("kept")), "old contents");
  EXPECT_FALSE(fs::exists(path("kept.part")));
}

// What stands at the temporary file's path is someone else's: it is never
// written, truncated, followed, renamed or removed.
TEST_F(TransferTest, APartFileThatIsNotOursStaysAsItIs) {
  computer_.features = {"files"};
  Script s;
  s.file = "from the computer";
  serve(std::move(s));
  write_file(path("victim.txt"), "the user's other file");
  struct Case {
    const char* name;
    std::function<void(const fs::path& part)> make;
    std::function<void(const fs::path& part)> check;
  };
  const Case cases[] = {
      {"report.pdf", [](const fs::path& part) { write_file(part, "the user's own part"); },
       [](const fs::path& part) { EXPECT_EQ(read_file(part), "the user's own part"); }},
      {"notes.txt", [this](const fs::path& part) { fs::create_symlink(path("victim.txt"), part); },
       [this](const fs::path& part) {
         EXPECT_TRUE(fs::is_symlink(part));
         EXPECT_EQ(read_file(path("victim.txt")), "the user's other file");
       }},
      {"dangling.txt", [this](const fs::path& part) { fs::create_symlink(path("nowhere"), part); },
       [this](const fs::path& part) {
         EXPECT_TRUE(fs::is_symlink(part));
         EXPECT_FALSE(fs::exists(path("nowhere")));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path part = path(std::string(k.name) + ".part");
    k.make(part);
    const auto t =
        final_of(remote_download_file(env_, runtime_.executor(), "DEV", "/srv/file", path(k.name)));
    EXPECT_EQ(t.state, TransferState::failed);
    EXPECT_EQ(t.error_code, "local_io");
    EXPECT_EQ(t.error_message, part.string() + " already exists");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(k.name))));
    k.check(part);
  }
}

// Cancelled before its temporary file was made, a download leaves the
// file that stands there.
TEST_F(TransferTest, CancellingRemovesOnlyAPartFileItMade) {
  computer_.features = {"files"};
  Script s;
  s.silent = true;
  serve(std::move(s));
  write_file(path("report.pdf.part"), "the user's own part");
  const auto id =
      remote_download_file(env_, runtime_.executor(), "DEV", "/srv/file", path("report.pdf"));
  for (int i = 0; i < 5000 && script_->opens().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(table_.cancel(id));
  EXPECT_EQ(final_of(id).state, TransferState::cancelled);
  // The aborted task has unwound once its stream is ended.
  for (int i = 0; i < 10000 && script_->ended().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(script_->ended().size(), 1u);
  EXPECT_EQ(read_file(path("report.pdf.part")), "the user's own part");
}

TEST_F(TransferTest, CancellingAStalledDownloadRemovesItsPart) {
  computer_.features = {"files"};
  Script s;
  s.file = pattern(1 << 20);
  s.send_only = 100000;
  serve(std::move(s));
  const auto id = remote_download_file(env_, runtime_.executor(), "DEV", "/srv/file", path("big"));
  for (int i = 0; i < 5000 && !fs::exists(path("big.part")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(fs::exists(path("big.part")));
  EXPECT_TRUE(table_.cancel(id));
  const auto t = final_of(id);
  EXPECT_EQ(t.state, TransferState::cancelled);
  EXPECT_EQ(t.error_message, "cancelled");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the aborted task unwind
  EXPECT_FALSE(fs::exists(path("big.part")));
  EXPECT_FALSE(fs::exists(path("big")));
  EXPECT_FALSE(table_.cancel(id));
  EXPECT_TRUE(table_.list().empty());
}

// Each grant lets the rest of one piece and half of the next go out, so a
// piece's report is decided while the next one waits for credit: the clock
// moves only between those points.
TEST_F(TransferTest, ProgressIsReportedOnceAtLeast150msHavePassed) {
  using namespace std::chrono_literals;
  computer_.features = {"upload"};
  constexpr std::uint64_t kHalf = 16384;
  Script s;
  s.upload_window = kHalf;
  serve(std::move(s));
  const auto id = remote_upload_bytes(env_, runtime_.executor(), "DEV", "paced",
                                      proto::Bytes::copy(pattern(8 * kHalf)));
  auto sent = [&](std::uint64_t n) {
    for (int i = 0; i < 10000 && script_->uploaded().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(script_->uploaded().size(), n);
  };
  auto progress = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& p : published())
      if (p.state == TransferState::running && p.done > 0) out.push_back(p.done);
    return out;
  };
  using Reports = std::vector<std::uint64_t>;
  sent(kHalf);
  clock_.advance(150ms - 1ns);
  script_->grant(3 * kHalf);  // the first piece ends 1 ns short of 150 ms
  sent(3 * kHalf);
  EXPECT_EQ(progress(), Reports{});
  clock_.advance(1ns);
  script_->grant(5 * kHalf);  // the second at 150 ms
  sent(5 * kHalf);
  EXPECT_EQ(progress(), Reports{4 * kHalf});
  script_->grant(7 * kHalf);  // the third at the instant of the report
  sent(7 * kHalf);
  clock_.advance(150ms - 1ns);
  EXPECT_EQ(progress(), Reports{4 * kHalf});
  script_->grant(8 * kHalf);  // the last 1 ns short of 150 ms after the report
  const auto t = final_of(id);
  EXPECT_EQ(t.state, TransferState::done) << t.error_code << " " << t.error_message;
  EXPECT_EQ(progress(), Reports{4 * kHalf});
  EXPECT_EQ(t.done, 8 * kHalf);
}

TEST_F(TransferTest, UnansweredOpenTimesOutAfter20Seconds) {
  computer_.features = {"files"};
  Script s;
  s.silent = true;
  serve(std::move(s));
  const auto id = remote_download_file(env_, runtime_.executor(), "DEV", "/srv/file", path("t"));
  // The 20 s start after the Open went out, not with the wait for
  // admission before it. That wait sleeps on the clock too, for a moment
  // even once admitted, so the answer's wait is the one still asleep
  // 100 ms on.
  for (int asleep_ms = 0; asleep_ms < 100;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asleep_ms = !script_->opens().empty() && clock_.sleepers() > 0 ? asleep_ms + 1 : 0;
  }
  clock_.advance(std::chrono::seconds{19});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(table_.list().size(), 1u);
  clock_.advance(std::chrono::seconds{1});
  const auto t = final_of(id);
  EXPECT_EQ(t.error_code, "timeout");
  EXPECT_EQ(t.error_message, "The computer didn't answer");
}

}  // namespace
}  // namespace tamba::testing
