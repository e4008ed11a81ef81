// Faults of the stand-in computer over live links: a stream that goes
// silent, one that ends without its final piece or early, a computer that
// lies about a file's size, and one that is another instance on its next
// link. The waits of the transfers and calls
// run on a manual clock; the stand-in's side is real.
#include <thread>

#include "support/live_link.hpp"
#include "tamba-core/session/calls/await.hpp"
#include "transfer/fixture.hpp"

namespace tamba::testing {
namespace {

using namespace std::chrono_literals;

class FaultsTest : public TransferTest {
 protected:
  FaultsTest() { computer_.features = {"files", "upload", "file_ops"}; }
  ~FaultsTest() override { live_.reset(); }

  void start(std::vector<std::string> faults) {
    fs::create_directories(remote_ / "out");
    std::vector<std::string> args{"--link", "--files-root", remote_.string()};
    args.insert(args.end(), faults.begin(), faults.end());
    live_ = std::make_unique<LiveLink>(std::move(args));
    computer_.mux = live_->mux;
    computer_.linked = true;
  }
  // Once the task waits on the clock, `d` passes.
  void advance_when_waiting(core::rt::Clock::Duration d) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock_.sleepers() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_GT(clock_.sleepers(), 0u);
    clock_.advance(d);
  }
  std::uint64_t download(const std::string& remote, const std::string& local) {
    return core::transfer::remote_download_file(env_, runtime_.executor(), "DEV", remote,
                                                path(local));
  }
  void expect_nothing_left(const std::string& local) {
    EXPECT_FALSE(fs::exists(path(local)));
    EXPECT_FALSE(fs::exists(path(local + ".part")));
  }

  fs::path remote_ = dir_ / "computer";
  std::unique_ptr<LiveLink> live_;
};

// Only the stalled stream waits; the link and the next stream go on.
TEST_F(FaultsTest, AStreamThatGoesSilentBeforeItsAcceptFailsAfterTheWait) {
  start({"--stall-stream", "open"});
  write_file(remote_ / "out" / "f", pattern(100000));
  const auto id = download("/out/f", "f");
  ASSERT_FALSE(live_->computer.until("STREAMSTALL").empty());
  advance_when_waiting(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(table_.list().size(), 1u);
  clock_.advance(1s);
  const auto t = final_of(id);
  EXPECT_EQ(t.state, transfer::TransferState::failed);
  EXPECT_EQ(t.error_code, "timeout");
  EXPECT_EQ(t.error_message, "The computer didn't answer");
  expect_nothing_left("f");

  const auto next = final_of(download("/out/f", "g"));
  EXPECT_EQ(next.state, transfer::TransferState::done)
      << next.error_code << " " << next.error_message;
  EXPECT_EQ(read_file(path("g")), pattern(100000));
}

// No wait covers the data itself: a stream that goes silent mid-file holds
// its transfer until it is cancelled or the link goes.
TEST_F(FaultsTest, ADownloadStalledMidFileRunsUntilCancelled) {
  start({"--stall-stream", "100000"});
  write_file(remote_ / "out" / "f", pattern(1 << 20));
  const auto id = download("/out/f", "f");
  ASSERT_FALSE(live_->computer.until("STREAMSTALL").empty());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(path("f.part")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  clock_.advance(60s);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(table_.list().size(), 1u);
  EXPECT_EQ(table_.list()[0].state, transfer::TransferState::running);
  EXPECT_EQ(table_.list()[0].total, 1u << 20);
  ASSERT_TRUE(table_.cancel(id));
  EXPECT_EQ(final_of(id).state, transfer::TransferState::cancelled);
  std::this_thread::sleep_for(20ms);  // the aborted task unwinds
  expect_nothing_left("f");
}

TEST_F(FaultsTest, AnUploadWhoseEndNeverComesFailsAfterTheWait) {
  start({"--stall-stream", "100000"});
  write_file(path("up"), pattern(100000));
  const auto id = core::transfer::remote_upload_file(env_, runtime_.executor(), "DEV", path("up"),
                                                     std::nullopt);
  ASSERT_FALSE(live_->computer.until("STREAMSTALL").empty());
  advance_when_waiting(20s);
  const auto t = final_of(id);
  EXPECT_EQ(t.state, transfer::TransferState::failed);
  EXPECT_EQ(t.error_code, "timeout");
  EXPECT_EQ(t.error_message, "The computer didn't answer");
  EXPECT_TRUE(t.remote_path.empty());
}

// A computer that announces 4 MiB and sends 64 KiB more: the download fails
// before the extra bytes reach the disk.
TEST_F(FaultsTest, MoreBytesThanAnnouncedFailTheDownload) {
  start({"--announce-size", "4194304"});
  write_file(remote_ / "out" / "f", pattern(4259840));
  const auto t = final_of(download("/out/f", "f"));
  EXPECT_EQ(t.state, transfer::TransferState::failed);
  EXPECT_EQ(t.error_code, "bad_request");
  EXPECT_EQ(t.error_message, "the file got longer while it was received");
  EXPECT_EQ(t.total, 4194304u);
  EXPECT_LE(t.done, t.total);
  expect_nothing_left("f");
}

// The computer ends the stream well while the file is still being sent.
TEST_F(FaultsTest, AnUploadTheComputerEndsEarlyFails) {
  start({"--end-upload-early"});
  write_file(path("up"), pattern(1 << 20));
  const auto id = core::transfer::remote_upload_file(env_, runtime_.executor(), "DEV", path("up"),
                                                     std::nullopt);
  ASSERT_FALSE(live_->computer.until("UPLOADENDED").empty());
  const auto t = final_of(id);
  EXPECT_EQ(t.state, transfer::TransferState::failed);
  EXPECT_EQ(t.error_code, "disconnected");
  EXPECT_EQ(t.error_message, "the computer ended the upload early");
  EXPECT_TRUE(t.remote_path.empty());
}

// Half the file arrives, then the stream ends without its final piece:
// ended plainly on a live link, or with the link by a computer that no
// longer holds the stream on the next one.
struct NoFin {
  const char* mode;
  const char* message;
};
void PrintTo(const NoFin& k, std::ostream* os) { *os << k.mode; }

class NoFinTest : public FaultsTest, public ::testing::WithParamInterface<NoFin> {};

TEST_P(NoFinTest, FailsTheDownloadAndLeavesNoPart) {
  start({"--no-fin", GetParam().mode});
  write_file(remote_ / "out" / "f", pattern(1 << 20));
  const auto id = download("/out/f", "f");
  ASSERT_FALSE(live_->computer.until("NOFIN").empty());
  if (std::string_view(GetParam().mode) == "link") {
    ASSERT_TRUE(live_->link_down());
    live_->reconnect();
  }
  const auto t = final_of(id);
  EXPECT_EQ(t.state, transfer::TransferState::failed);
  EXPECT_EQ(t.error_code, "disconnected");
  EXPECT_EQ(t.error_message, GetParam().message);
  EXPECT_EQ(t.total, 1u << 20);
  EXPECT_LT(t.done, t.total);
  expect_nothing_left("f");
}

INSTANTIATE_TEST_SUITE_P(Faults, NoFinTest,
                         ::testing::Values(NoFin{"stream", "the link closed"},
                                           NoFin{"link", "the other side no longer has it"}),
                         [](const auto& info) { return std::string(info.param.mode); });

// The actor's part in remote calls over the live link: replies and the
// computer's Resume come to the calls layer, whose identity is the
// instance the computer's Resume presents.
class CallsAcrossLinks : public ::testing::Test {
 protected:
  CallsAcrossLinks() { i18n::i18n_set_lang(i18n::Lang::en); }
  ~CallsAcrossLinks() override {
    live_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void start(std::vector<std::string> faults) {
    fs::create_directories(root_);
    std::vector<std::string> args{"--link", "--files-root", root_.string()};
    args.insert(args.end(), faults.begin(), faults.end());
    live_ = std::make_unique<LiveLink>(std::move(args),
                                       [this](const Envelope& env) { return on_control(env); });
    remote_.mux = live_->mux;
    remote_.features = {"files", "file_ops"};
    link_up();
  }
  bool on_control(const Envelope& env) {
    if (env.stream != 0) return false;
    std::lock_guard lk(mu_);
    if (const auto* r = env.body.reply()) {
      core::calls::remote_reply_in(&remote_, *r);
      return true;
    }
    if (const auto* r = env.body.resume()) {
      instances_.push_back(r->session);
      cv_.notify_all();
    }
    return false;
  }
  // The computer's Resume names its instance; the calls layer hears of
  // the new link with it.
  void link_up() {
    std::unique_lock lk(mu_);
    const std::size_t seen = links_++;
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return instances_.size() > seen; }));
    send(core::calls::remote_new_link(remote_, std::to_string(instances_.back())));
  }
  void send(core::calls::RemoteOut out) {
    for (auto& env : out.send) (void)live_->senders.main.try_send(std::move(env));
  }
  std::pair<std::uint64_t, core::rt::OneshotReceiver<core::calls::RemoteReplyResult>> call(
      std::string service, proto::Bytes payload) {
    auto [tx, rx] = core::rt::oneshot<core::calls::RemoteReplyResult>();
    proto::v1::Call k;
    k.service = std::move(service);
    k.payload = std::move(payload);
    std::lock_guard lk(mu_);
    auto out = core::calls::remote_call_start(&remote_, counters_,
                                              {"DEV", std::move(k), "files", std::move(tx)});
    const std::uint64_t id = out.send.at(0).body.call()->id;
    send(std::move(out));
    return {id, std::move(rx)};
  }
  core::calls::RemoteReplyResult answer(
      core::rt::OneshotReceiver<core::calls::RemoteReplyResult>& rx) {
    auto wait = rx.recv();
    auto got =
        core::rt::block_on(live_->runtime.executor(), core::rt::timeout(10s, std::move(wait)));
    if (!got.ok() || !got.value()) return core::calls::remote_err_timeout();
    return std::move(*got.value());
  }

  fs::path root_ = fs::temp_directory_path() /
                   ("tamba-calls-" + std::to_string(::getpid()) + "-" + case_folder_name());
  core::rt::ManualClock grace_clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> instances_;
  std::size_t links_ = 0;
  core::calls::RemoteCounters counters_;
  core::calls::RemoteComputer remote_{"DEV", grace_clock_};
  std::unique_ptr<LiveLink> live_;
};

// The link closes on the move, before either call is answered. Another
// instance on the next link never hears the move again; the listing,
// which may be asked again, goes out under its old id either way.
class IdentityTest : public CallsAcrossLinks, public ::testing::WithParamInterface<bool> {};

TEST_P(IdentityTest, DecidesWhatIsAskedAgainOnTheNextLink) {
  const bool change = GetParam();
  fs::create_directories(root_);
  std::ofstream(root_ / "a.txt") << "a";
  std::vector<std::string> faults{"--cut-on-call", "fs.move"};
  if (change) faults.push_back("--change-identity");
  start(faults);

  v1::FsMove move;
  move.from = "/a.txt";
  move.to = "/b.txt";
  v1::FsList list;
  list.path = "/";
  auto [move_id, move_rx] = call("fs.move", proto::Bytes(proto::encode(move)));
  auto [list_id, list_rx] = call("fs.list", proto::Bytes(proto::encode(list)));
  ASSERT_LT(move_id, list_id);
  ASSERT_FALSE(live_->computer.until("CUTCALL service=fs.move").empty());
  ASSERT_TRUE(live_->link_down());
  {
    std::lock_guard lk(mu_);
    send(core::calls::remote_link_dropped(
        remote_, false,
        {&grace_clock_, live_->runtime.executor(), [](std::string, std::uint64_t) {}}));
  }
  live_->reconnect();
  link_up();
  EXPECT_EQ(instances_.at(0) != instances_.at(1), change);

  std::vector<std::string> seen;
  EXPECT_EQ(live_->computer.until("CALL service=fs.list", &seen),
            "CALL service=fs.list id=" + std::to_string(list_id) + " code=ok");
  auto listed = answer(list_rx);
  ASSERT_TRUE(listed) << listed.error().code;
  auto listing = core::calls::remote_reply_decode<v1::FsListing>(*listed);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);

  auto moved = answer(move_rx);
  if (change) {
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, "disconnected");
    EXPECT_EQ(moved.error().message, "Lost the connection to the computer");
    EXPECT_EQ(listing->entries[0].name, "a.txt");
    for (const auto& l : seen) EXPECT_EQ(l.find("service=fs.move"), std::string::npos) << l;
  } else {
    ASSERT_TRUE(moved) << moved.error().code;
    EXPECT_TRUE(core::calls::remote_reply_decode<v1::FsEntry>(*moved));
    EXPECT_EQ(listing->entries[0].name, "b.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, IdentityTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AnotherInstance" : "TheSameInstance");
});

}  // namespace
}  // namespace tamba::testing
