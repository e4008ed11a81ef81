// python3-protobuf, built from the same schema, reads what we write and we
// read what it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "random_messages.hpp"
#include "support.hpp"

namespace tp = tamba::proto;
namespace fs = std::filesystem;
using namespace tamba::proto::wiretest;

namespace {

class Oracle : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("proto-wire-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const char* name) const { return dir_ / name; }

  static int python(const std::string& args) {
    std::string cmd = std::string("PYTHONPATH='") + PROTO_WIRE_PY_DIR + "' '" + TAMBA_PYTHON +
                      "' '" + PROTO_WIRE_ORACLE + "' " + args;
    return std::system(cmd.c_str());
  }

  static void write_records(const fs::path& p, const std::vector<std::vector<uint8_t>>& records) {
    std::ofstream f(p, std::ios::binary);
    for (const auto& r : records) {
      uint32_t n = static_cast<uint32_t>(r.size());
      uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
      f.write(reinterpret_cast<const char*>(len), 4);
      f.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
    }
  }

  static std::vector<std::vector<uint8_t>> read_records(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i + 4 <= all.size();) {
      uint32_t n = uint32_t(all[i]) | uint32_t(all[i + 1]) << 8 | uint32_t(all[i + 2]) << 16 |
                   uint32_t(all[i + 3]) << 24;
      out.emplace_back(all.begin() + static_cast<long>(i + 4),
                       all.begin() + static_cast<long>(i + 4 + n));
      i += 4 + n;
    }
    return out;
  }

  fs::path dir_;
};

// python3-protobuf writes map pairs in its own order and always writes both
// fields of a pair; elsewhere the two writers must agree byte for byte.
bool same_form(const Envelope& e) {
  const Settings* s = e.body.settings();
  if (!s) return true;
  if (s->values.size() > 1) return false;
  return s->values.empty() ||
         (!s->values.begin()->first.empty() && !s->values.begin()->second.empty());
}

TEST_F(Oracle, ReadsOurBytesAsWeMeantThem) {
  wiretest::RandomMessages gen(424242);
  std::vector<Envelope> sent;
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 1500; ++i) {
    sent.push_back(gen.envelope());
    records.push_back(tp::encode(sent.back()));
  }
  write_records(path("ours"), records);
  ASSERT_EQ(python("roundtrip '" + path("ours").string() + "' '" + path("theirs").string() + "'"),
            0);

  auto back = read_records(path("theirs"));
  ASSERT_EQ(back.size(), sent.size());
  for (size_t i = 0; i < back.size(); ++i) {
    auto decoded = tp::decode_slice<Envelope>(back[i]);
    ASSERT_TRUE(decoded.ok()) << i << ": " << decoded.error().to_string();
    ASSERT_EQ(*decoded, sent[i]) << i;
    if (same_form(sent[i])) {
      ASSERT_EQ(wiretest::to_hex(back[i]), wiretest::to_hex(records[i])) << i;
    }
  }
}

TEST_F(Oracle, WeReadItsBytesAndWriteThemBack) {
  ASSERT_EQ(python("generate 977 1500 '" + path("theirs").string() + "'"), 0);
  auto theirs = read_records(path("theirs"));
  ASSERT_EQ(theirs.size(), 1500u);
  std::vector<std::vector<uint8_t>> ours;
  for (size_t i = 0; i < theirs.size(); ++i) {
    auto decoded = tp::decode<Envelope>(tp::Bytes::copy(theirs[i]));
    ASSERT_TRUE(decoded.ok()) << i << ": " << decoded.error().to_string();
    ours.push_back(tp::encode(*decoded));
  }
  write_records(path("ours"), ours);
  EXPECT_EQ(python("check '" + path("theirs").string() + "' '" + path("ours").string() + "'"), 0);
}

}  // namespace
