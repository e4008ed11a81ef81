// The built libtamba_ffi.so as the user interface meets it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

const Library& lib() { return loaded_library(library_path()); }

TEST(BridgeUi, ContentHashBeforeAnyCall) {
  // Nothing else of the library has been called in this process yet.
  const Library fresh(library_path());
  EXPECT_EQ(static_cast<std::uint32_t>(fresh.x().content_hash()), 0xC7E0DAE7u);
  EXPECT_EQ(static_cast<std::uint32_t>(lib().x().content_hash()), 0xC7E0DAE7u);
}

// Served: the operation's own reply, or, while its body is still to come,
// the aborted reply naming it.
void expect_served(const Bytes& reply, const std::string& name) {
  ASSERT_FALSE(reply.empty()) << name;
  if (reply[0] != 0) {
    EXPECT_EQ(reply, aborted("not implemented: " + name));
  }
}

TEST(BridgeUi, FirstAndLastSynchronousIdsAreServed) {
  expect_served(lib().call_sync(1, Args().str("").data()), "account_approve");
  expect_served(lib().call_sync(183, Args().i32(0).data()), "watch_sessions");
  // A buffer larger than its data is fine.
  expect_served(lib().call_sync(183, Args().i32(0).data(), 16), "watch_sessions");
  // Arguments are read before any body runs.
  EXPECT_EQ(
      lib().call_sync(183, Args().i32(3).data()),
      aborted("internal error: entered unreachable code: Invalid variant for SessionWatch: 3"));
  EXPECT_EQ(lib().call_sync(183, Args().i32(0).u8(0).data())[0], 3);
}

TEST(BridgeUi, BridgeBodiesAnswer) {
  EXPECT_EQ(wait_one(lib().call(99, {})), Bytes{0});   // init_app
  EXPECT_EQ(wait_one(lib().call(106, {})), Bytes{0});  // lid_authorize
}

TEST(BridgeUi, PoolKeepsServingAfterAnAbortedCall) {
  EXPECT_EQ(wait_one(lib().call(106, Args().u8(0).data()))[0], 3);
  EXPECT_EQ(wait_one(lib().call(106, {})), Bytes{0});
  EXPECT_EQ(wait_one(lib().call(80, Args().str("pc").str("/").u32(0).u32(0).i32(4).data())),
            aborted("internal error: entered unreachable code: Invalid variant for UiFsOrder: 4"));
  EXPECT_EQ(wait_one(lib().call(106, {})), Bytes{0});
}

TEST(BridgeUi, IdsOutsideTheirEntryPointAreAborted) {
  for (std::int32_t id : {0, 99, 184, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(lib().call_sync(id, {})[0], 3);
  }
  for (std::int32_t id : {0, 1, 184}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(wait_one(lib().call(id, {}))[0], 3);
  }
}

TEST(BridgeUi, StreamSinkMustBeADecimalPort) {
  for (const char* bad : {"abc", "", "+", "-", "12a", " 5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(wait_one(lib().call(111, Args().str(bad).data()))[0], 3);  // mic_start
  }
}

TEST(BridgeUi, NoPostFunctionDropsReplies) {
  lib().register_post(false);
  const std::int64_t dropped = lib().call(106, {});
  lib().call_on(dropped, 106, Args().u8(0).data());
  lib().call_on(dropped, 1, {});
  // Nothing can tell when a dropped reply was made; give the pool time.
  std::this_thread::sleep_for(300ms);
  lib().register_post(true);
  EXPECT_EQ(wait_one(lib().call(106, {})), Bytes{0});
  EXPECT_TRUE(drain(dropped, 100ms).empty());
}

TEST(BridgeUi, ArgumentBuffers) {
  const auto& x = lib().x();
  EXPECT_EQ(x.vec_u8_new(-1), nullptr);
  std::uint8_t* p = x.vec_u8_new(4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + 4), Bytes(4, 0));
  p[0] = 7;
  EXPECT_EQ(x.vec_u8_resize(p, 4, -5), nullptr);  // the buffer stays as it was
  EXPECT_EQ(x.vec_u8_resize(p, -1, 8), nullptr);
  p = x.vec_u8_resize(p, 4, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + 8), bytes_of({7, 0, 0, 0, 0, 0, 0, 0}));
  p = x.vec_u8_resize(p, 8, 2);
  EXPECT_EQ(p[0], 7);
  x.vec_u8_free(p, 2);
  x.vec_u8_free(x.vec_u8_new(0), 0);
}

TEST(BridgeUi, RuntimeSupportExports) {
  const auto& x = lib().x();
  EXPECT_EQ(x.init_dart_api(nullptr), 0);
  auto shutdown = x.create_shutdown_callback();
  ASSERT_NE(shutdown, nullptr);
  shutdown();
  int object = 0;
  const void* box = x.dart_opaque_encode(&object, 5);
  EXPECT_EQ(x.dart_opaque_decode(reinterpret_cast<std::uintptr_t>(box)), &object);
  x.dart_opaque_drop_handle(reinterpret_cast<std::uintptr_t>(box));
  for (auto release : x.free_zero_copy) release(std::malloc(8), 8);
  // Output for a callback nobody waits for is released and ignored.
  x.deliver_dart_fn_output(7, x.vec_u8_new(3), 3, 3);
}

TEST(BridgeUi, OnlyTheCEntryPointsAreExported) {
  const std::string cmd = "nm -D --defined-only " + library_path();
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> defined;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) {
    std::string s(line);
    s.erase(s.find_last_not_of("\n") + 1);
    const auto space = s.rfind(' ');
    const std::string name = s.substr(space + 1);
    const char type = space >= 1 ? s[space - 1] : '?';
    if (type == 'A') continue;  // version nodes
    defined.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  std::set<std::string> allowed(export_names().begin(), export_names().end());
  for (const auto& name : export_names()) EXPECT_TRUE(defined.count(name)) << name;
  allowed.insert({"quorlet_open_push", "quorlet_free_string"});
  for (const auto& name : defined) EXPECT_TRUE(allowed.count(name)) << "unexpected export " << name;
}

}  // namespace
}  // namespace tamba::ui
