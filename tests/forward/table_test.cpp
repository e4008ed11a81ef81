// The forward table: its list order, what stopping publishes and aborts,
// errors on the entry, and the web key kept per computer and port.
#include <thread>

#include <gtest/gtest.h>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/forward/start.hpp"

namespace {

using namespace tamba::core;
namespace rt = tamba::core::rt;

struct Recorded {
  std::vector<std::vector<forward::ForwardInfo>> events;
  std::shared_ptr<forward::ForwardTable> table = std::make_shared<forward::ForwardTable>(
      [this](std::vector<forward::ForwardInfo> list) { events.push_back(std::move(list)); });

  std::uint64_t add(const std::string& device, std::uint16_t port) {
    return table->insert(device, port, port, "KEY", nullptr);
  }
};

std::vector<std::pair<std::string, std::uint16_t>> keys_of(
    const std::vector<forward::ForwardInfo>& l) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (const auto& f : l) out.emplace_back(f.device_id, f.remote_port);
  return out;
}

TEST(ForwardTable, ListIsSortedByDeviceInByteOrderThenPort) {
  Recorded r;
  r.add("B", 80);
  r.add("A", 8080);
  r.add("A", 22);
  r.add("AB", 1);
  r.add("\xc3\xa9", 5);  // a byte above every ASCII one
  EXPECT_EQ(keys_of(forward::remote_forwards_list(*r.table)),
            (std::vector<std::pair<std::string, std::uint16_t>>{
                {"A", 22}, {"A", 8080}, {"AB", 1}, {"B", 80}, {"\xc3\xa9", 5}}));
  EXPECT_EQ(r.events.size(), 5u);
  EXPECT_EQ(r.events.back(), forward::remote_forwards_list(*r.table));
}

TEST(ForwardTable, StoppingPublishesOnlyWhatWasThere) {
  Recorded r;
  r.add("A", 22);
  r.add("A", 80);
  r.add("B", 80);
  r.events.clear();

  forward::remote_forward_stop(*r.table, "A", 23);
  forward::remote_forwards_stop_device(*r.table, "C");
  EXPECT_TRUE(r.events.empty());

  remote_forward_stop(*r.table, "B", 80);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(keys_of(r.events[0]),
            (std::vector<std::pair<std::string, std::uint16_t>>{{"A", 22}, {"A", 80}}));

  remote_forwards_stop_device(*r.table, "A");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_TRUE(r.events[1].empty());
}

TEST(ForwardTable, StoppingAbortsEveryTaskOfTheForwardAndLateTasksToo) {
  rt::Runtime runtime{1};
  rt::ManualClock clock;
  Recorded r;
  const auto a = r.add("A", 22);
  const auto b = r.add("A", 80);
  auto tracked = [&](std::uint64_t id) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = rt::spawn(runtime.executor(),
                          [](rt::Clock& c, std::shared_ptr<std::atomic<bool>> d) -> rt::Task<> {
                            struct Mark {
                              std::shared_ptr<std::atomic<bool>> d;
                              ~Mark() { *d = true; }
                            } m{d};
                            co_await c.sleep_for(std::chrono::hours(1));
                          }(clock, done));
    // Running, so the abort finds it waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.table->attach_task(id, std::move(task));
    return done;
  };
  auto a1 = tracked(a), a2 = tracked(a), b1 = tracked(b);
  r.table->stop("A", 22);
  auto late = tracked(a);  // a connection accepted just before the stop
  auto wait_for = [](const std::shared_ptr<std::atomic<bool>>& d) {
    for (int i = 0; i < 2000 && !*d; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return d->load();
  };
  EXPECT_TRUE(wait_for(a1));
  EXPECT_TRUE(wait_for(a2));
  EXPECT_TRUE(wait_for(late));
  EXPECT_FALSE(*b1);
  r.table->stop("A", 80);
  EXPECT_TRUE(wait_for(b1));
}

TEST(ForwardTable, ErrorsAreSetAndClearedAndIgnoredOnceTheForwardIsGone) {
  Recorded r;
  const auto id = r.add("A", 22);
  r.events.clear();
  r.table->set_error(id, calls::RemoteError{"timeout", "The computer didn't answer"});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0][0].error_code, "timeout");
  EXPECT_EQ(r.events[0][0].error_message, "The computer didn't answer");
  r.table->set_error(id, std::nullopt);
  EXPECT_EQ(r.events.back()[0].error_code, "");
  EXPECT_EQ(r.events.back()[0].error_message, "");

  // A start for the same key replaces the entry; the old id no longer names it.
  const auto again = r.add("A", 22);
  r.events.clear();
  r.table->set_error(id, calls::RemoteError{"busy", "x"});
  forward::remote_forward_stop(*r.table, "A", 22);
  r.table->set_error(again, calls::RemoteError{"busy", "x"});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(r.events[0].empty());
}

TEST(ForwardTable, WebKeyIsSixteenRandomBytesInBase32KeptPerComputerAndPort) {
  Recorded r;
  const std::string k = r.table->web_key("A", 80);
  ASSERT_EQ(k.size(), 26u);
  EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(r.table->web_key("A", 80), k);
  EXPECT_NE(r.table->web_key("A", 81), k);
  EXPECT_NE(r.table->web_key("B", 80), k);
}

}  // namespace
