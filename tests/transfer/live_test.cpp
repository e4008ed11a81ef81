// Uploads and downloads over a live link to the stand-in computer, which
// serves its file streams on a folder of its own.
#include <thread>

#include "support/live_link.hpp"
#include "transfer/fixture.hpp"

namespace tamba::testing {
namespace {

class LiveTransferTest : public TransferBase {
 protected:
  LiveTransferTest()
      : TransferBase(core::rt::system_clock()),
        remote_(dir_ / "computer"),
        live_(make_live(remote_)) {
    computer_.mux = live_->mux;
    computer_.linked = true;
    computer_.features = {"files", "upload", "file_ops"};
  }
  static std::unique_ptr<LiveLink> make_live(const fs::path& root) {
    fs::create_directories(root);
    return std::make_unique<LiveLink>(
        std::vector<std::string>{"--link", "--files-root", root.string()});
  }

  fs::path remote_;
  std::unique_ptr<LiveLink> live_;
};

TEST_F(LiveTransferTest, FilesMoveBothWaysWhole) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size);
    const std::string bytes = pattern(size);
    write_file(path(name), bytes);
    auto up = final_of(core::transfer::remote_upload_file(env_, runtime_.executor(), "DEV",
                                                          path(name), std::nullopt, "in"));
    ASSERT_EQ(up.state, transfer::TransferState::done) << up.error_code << " " << up.error_message;
    EXPECT_EQ(up.remote_path, (remote_ / "in" / name).string());
    EXPECT_EQ(read_file(remote_ / "in" / name), bytes);

    auto down = final_of(core::transfer::remote_download_file(env_, runtime_.executor(), "DEV",
                                                              "/in/" + name, path(name + ".back")));
    ASSERT_EQ(down.state, transfer::TransferState::done)
        << down.error_code << " " << down.error_message;
    EXPECT_EQ(down.total, size);
    EXPECT_EQ(read_file(path(name + ".back")), bytes);
    EXPECT_FALSE(fs::exists(path(name + ".back.part")));
  }
}

TEST_F(LiveTransferTest, MissingRemoteFileAndShrinkingLocalFile) {
  auto down = final_of(core::transfer::remote_download_file(env_, runtime_.executor(), "DEV",
                                                            "/nope", path("nope")));
  EXPECT_EQ(down.state, transfer::TransferState::failed);
  EXPECT_EQ(down.error_code, "not_found");
  EXPECT_FALSE(fs::exists(path("nope.part")));

  // Shrunk once the computer has the stream, and so the announced size.
  const fs::path big = path("big");
  write_file(big, pattern(16 << 20));
  const auto id =
      core::transfer::remote_upload_file(env_, runtime_.executor(), "DEV", big, std::nullopt);
  ASSERT_FALSE(live_->computer.until("OPENED").empty());
  fs::resize_file(big, 1000);
  auto up = final_of(id);
  if (up.state != transfer::TransferState::failed)
    GTEST_SKIP() << "the upload was done before the file shrank";
  EXPECT_EQ(up.error_code, "local_io");
  EXPECT_EQ(up.error_message, "the file got shorter while it was sent");
}

// Long enough for tens of thousands of pieces and window grants: the link
// must stay up to the last byte.
TEST_F(LiveTransferTest, ALargeDownloadCompletes) {
  fs::create_directories(remote_ / "out");
  const std::string bytes = pattern(64 << 20);
  write_file(remote_ / "out" / "large", bytes);
  auto down = final_of(core::transfer::remote_download_file(env_, runtime_.executor(), "DEV",
                                                            "/out/large", path("large")));
  ASSERT_EQ(down.state, transfer::TransferState::done)
      << down.error_code << " " << down.error_message;
  EXPECT_EQ(down.total, bytes.size());
  EXPECT_TRUE(read_file(path("large")) == bytes);
}

// Cancelled while running: neither the file nor its ".part" stays.
TEST_F(LiveTransferTest, ACancelledDownloadLeavesNothing) {
  fs::create_directories(remote_ / "out");
  write_file(remote_ / "out" / "big", pattern(64 << 20));
  const fs::path local = path("big");
  const auto id =
      core::transfer::remote_download_file(env_, runtime_.executor(), "DEV", "/out/big", local);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path("big.part")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(fs::exists(path("big.part")));
  ASSERT_TRUE(table_.cancel(id));
  const auto end = final_of(id);
  EXPECT_EQ(end.state, transfer::TransferState::cancelled);
  // A cancel that lands between the part's creation and its registration
  // leaves the removal to the creating step, which may still be finishing.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fs::exists(path("big.part")) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(fs::exists(path("big.part")));
}

}  // namespace
}  // namespace tamba::testing
