// The microphone through the call bridge and ALSA: a default capture
// device made of ALSA's file plugin reading a raw file, in a HOME of the
// test's own, and a default device that does not exist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

namespace fs = std::filesystem;
constexpr std::int32_t kMicStart = 111;
constexpr std::int32_t kMicStop = 112;

const Library& lib() { return loaded_library(library_path()); }

// A HOME whose ~/.asoundrc names the default PCM; set before ALSA first
// reads its configuration in this process.
fs::path home_with(const std::string& asoundrc) {
  const fs::path home = fs::temp_directory_path() / ("mic-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  std::ofstream(home / ".asoundrc") << asoundrc;
  ::setenv("HOME", home.c_str(), 1);
  return home;
}

struct Item {
  std::uint8_t action;
  Bytes chunk;
};

Item item_of(const Bytes& message) {
  Reply r(message);
  Item it{r.action(), {}};
  if (it.action == 0) {
    const std::int32_t n = r.i32();
    for (std::int32_t i = 0; i < n; ++i) it.chunk.push_back(r.u8());
  }
  return it;
}

TEST(MicAlsa, FileDeviceGivesChunksTheRemainderTheEndAndTheClose) {
  // 16 kHz mono 16-bit: the values the conversion table names, repeated.
  const fs::path home = home_with("");
  const std::vector<std::int16_t> pattern = {100, 16384, 32767, -32768};
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 4000; ++i) samples.push_back(pattern[i % 4]);
  {
    std::ofstream raw(home / "in.raw", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  }
  std::ofstream(home / ".asoundrc")
      << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
      << (home / "in.raw").string() << "\"; format \"raw\" }\n";

  const std::int64_t stream = open_port();
  const Bytes started = wait_one(lib().call(kMicStart, Args().str(std::to_string(stream)).data()));
  ASSERT_EQ(started, Bytes{0});
  const auto first = wait(stream, 3, 10s);
  ASSERT_EQ(first.size(), 3u);
  lib().call_sync(kMicStop, {});

  std::vector<Item> items;
  for (const auto& m : first) items.push_back(item_of(m));
  for (int i = 0; i < 100000 && items.back().action != 2; ++i) {
    const Bytes m = wait_one(stream, 10s);
    ASSERT_FALSE(m.empty()) << "the stream did not close";
    items.push_back(item_of(m));
  }
  ASSERT_EQ(items.back().action, 2);  // the close
  ASSERT_GE(items.size(), 4u);
  const Item& end = items[items.size() - 2];
  EXPECT_EQ(end.action, 0);
  EXPECT_TRUE(end.chunk.empty());
  for (std::size_t i = 0; i + 3 < items.size(); ++i) EXPECT_EQ(items[i].chunk.size(), 3200u);
  EXPECT_LE(items[items.size() - 3].chunk.size(), 3200u);

  const std::vector<std::int16_t> expected = {100, 16384, 32766, -32767};
  for (std::size_t i = 0; i < 1600; ++i) {
    const Bytes& c = items[i / 1600].chunk;
    const auto v = static_cast<std::int16_t>(c[2 * (i % 1600)] | (c[2 * (i % 1600) + 1] << 8));
    ASSERT_EQ(v, expected[i % 4]) << "sample " << i;
  }
  close_port(stream);
  fs::remove_all(home);
}

TEST(MicAlsa, NoSuchDeviceIsNoMicrophone) {
  const fs::path home = home_with("pcm.!default { type hw; card 29 }\n");
  const std::int64_t stream = open_port();
  const Bytes reply = wait_one(lib().call(kMicStart, Args().str(std::to_string(stream)).data()));
  ASSERT_FALSE(reply.empty());
  Reply r(reply);
  EXPECT_NE(r.action(), 0);
  EXPECT_NE(std::string(reply.begin(), reply.end()).find("no microphone"), std::string::npos);
  close_port(stream);
  fs::remove_all(home);
}

}  // namespace
}  // namespace tamba::ui
