// Push payloads made by an independent sender (push_payloads.py): the
// opener's checks and texts, and the two C exports of the built library
// loaded the way the push extension loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tamba-core/service/push/open.hpp"
#include "tamba-crypto/encoding.hpp"
#include "ui_harness/ui.hpp"

namespace {

struct PushCase {
  std::string name;
  std::vector<std::uint8_t> identity, key;
  std::string computer_id, payload, error, json;
};

std::string text_of(const std::string& hex) {
  auto bytes = tamba::crypto::hex_decode(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad hex>");
}

const std::vector<PushCase>& cases() {
  static const std::vector<PushCase> all = [] {
    std::vector<PushCase> out;
    std::string cmd =
        std::string(TAMBA_PYTHON) + " " + TAMBA_SOURCE_DIR + "/tests/push/push_payloads.py";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    std::string line;
    int c;
    auto flush = [&] {
      std::vector<std::string> f;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= line.size(); ++i)
        if (i == line.size() || line[i] == ' ')
          f.push_back(line.substr(start, i - start)), start = i + 1;
      if (f.size() != 7) return;
      auto bytes = [](const std::string& h) {
        return tamba::crypto::hex_decode(h).value_or(std::vector<std::uint8_t>{});
      };
      out.push_back({text_of(f[0]), bytes(f[1]), bytes(f[2]), text_of(f[3]), text_of(f[4]),
                     text_of(f[5]), text_of(f[6])});
    };
    while ((c = fgetc(pipe)) != EOF) {
      if (c == '\n') {
        flush();
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    pclose(pipe);
    return out;
  }();
  return all;
}

TEST(PushOpen, ChecksInOrderWithTheirTexts) {
  ASSERT_GE(cases().size(), 16u);
  for (const auto& c : cases()) {
    auto identity = tamba::crypto::identity_from_bytes(c.identity);
    ASSERT_TRUE(identity.ok());
    auto opened = tamba::core::push::open_push_payload(*identity, c.key, c.computer_id, c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.ok()) << c.name << ": " << (opened.ok() ? "" : opened.error().message());
    } else if (c.error == "*") {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_NE(opened.error().message().find("PushContent"), std::string::npos)
          << opened.error().message();
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().message(), c.error) << c.name;
    }
  }
}

using OpenFn = char* (*)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                         const char*, const char*);
using FreeFn = void (*)(char*);

struct Exports {
  OpenFn open;
  FreeFn free;
};

Exports exports() {
  void* lib = dlopen(tamba::ui::library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib, nullptr) << dlerror();
  if (lib == nullptr) return {};
  return {reinterpret_cast<OpenFn>(dlsym(lib, "quorlet_open_push")),
          reinterpret_cast<FreeFn>(dlsym(lib, "quorlet_free_string"))};
}

TEST(PushExports, JsonTextOrNull) {
  auto x = exports();
  ASSERT_NE(x.open, nullptr);
  ASSERT_NE(x.free, nullptr);
  for (const auto& c : cases()) {
    char* out = x.open(c.identity.data(), c.identity.size(), c.key.data(), c.key.size(),
                       c.computer_id.c_str(), c.payload.c_str());
    if (c.json.empty()) {
      EXPECT_EQ(out, nullptr) << c.name;
    } else {
      ASSERT_NE(out, nullptr) << c.name;
      EXPECT_EQ(std::string(out), c.json) << c.name;
    }
    x.free(out);
  }
  x.free(nullptr);
}

TEST(PushExports, BadArgumentsGiveNull) {
  auto x = exports();
  ASSERT_NE(x.open, nullptr);
  const auto& good = cases().at(0);
  ASSERT_FALSE(good.json.empty());
  const std::uint8_t* id = good.identity.data();
  const std::uint8_t* key = good.key.data();
  const char* cid = good.computer_id.c_str();
  const char* payload = good.payload.c_str();
  EXPECT_EQ(x.open(nullptr, 64, key, 32, cid, payload), nullptr);
  EXPECT_EQ(x.open(id, 64, nullptr, 32, cid, payload), nullptr);
  EXPECT_EQ(x.open(id, 64, key, 32, nullptr, payload), nullptr);
  EXPECT_EQ(x.open(id, 64, key, 32, cid, nullptr), nullptr);
  EXPECT_EQ(x.open(id, 63, key, 32, cid, payload), nullptr);
  EXPECT_EQ(x.open(id, 64, key, 31, cid, payload), nullptr);
  std::string bad_utf8 = good.payload + "\xff";
  EXPECT_EQ(x.open(id, 64, key, 32, cid, bad_utf8.c_str()), nullptr);
  char* ok = x.open(id, 64, key, 32, cid, payload);
  EXPECT_NE(ok, nullptr);
  x.free(ok);
}

}  // namespace
