// A conversation through the running client against the stand-in
// computer, whose session s1 carries a scripted conversation of 500
// events: its events reach the cache file, and a second start of the
// client shows them from there with nothing newer travelling.
#include <gtest/gtest.h>

#include "client/linked.hpp"

namespace tamba::core::client {
namespace {

using namespace std::chrono_literals;
using test::device_id_of;
using test::Linked;

namespace v1 = proto::v1;
const std::vector<std::uint8_t> kKey(32, 6);

struct Page {
  std::size_t size = 0;
  std::uint64_t first = 0, last = 0;
  bool from_cache = false;
  bool operator==(const Page&) const = default;
};

// The pages of session `n` up to and including the first that `last`
// accepts.
std::vector<Page> pages_until(Linked& client, std::uint32_t n,
                              std::function<bool(const Page&)> last) {
  std::vector<Page> got;
  (void)client.first<event::ConversationEvents>(
      [&](const event::ConversationEvents& e) -> std::optional<bool> {
        if (e.session != n) return std::nullopt;
        const auto& evs = e.events.events;
        Page p{evs.size(), evs.empty() ? 0 : evs.front().seq, evs.empty() ? 0 : evs.back().seq,
               e.from_cache};
        got.push_back(p);
        return last(p) ? std::optional<bool>(true) : std::nullopt;
      });
  return got;
}

TEST(ConvoEndToEnd, EventsReachTheCacheAndASecondStartReadsThemBack) {
  tamba::test::TempDir kept;
  tamba::testing::StandInComputer computer({"--link", "--result", "1", "--shell", "--files-root",
                                            kept.path().string(), "--conversation", "500"});
  const auto id = device_id_of(computer.key());
  auto with_cache = [&](ClientConfig& cfg) {
    cfg.convo_key = kKey;
    cfg.convo_dir = kept.path() / "cache";
  };
  {
    Linked client;
    client.configure = with_cache;
    client.start(computer, "desk");
    const auto n = client.handle->open_conversation(id, "s1");
    // The empty cached tail, the newest 300, then the background fill.
    const auto got = pages_until(client, n, [](const Page& p) { return p.first == 1; });
    EXPECT_EQ(got,
              (std::vector<Page>{{0, 0, 0, true}, {300, 201, 500, false}, {200, 1, 200, false}}));
    EXPECT_GT(client.handle->kept_bytes(), 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(kept.path() / "cache" / "conversations.db"));

  Linked again;
  again.configure = with_cache;
  again.start(computer, "desk");
  const auto n = again.handle->open_conversation(id, "s1");
  const auto got = pages_until(again, n, [](const Page& p) { return !p.from_cache; });
  EXPECT_EQ(got, (std::vector<Page>{{300, 201, 500, true}, {0, 0, 0, false}}));
}

}  // namespace
}  // namespace tamba::core::client
