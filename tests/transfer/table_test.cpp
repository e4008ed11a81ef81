#include <gtest/gtest.h>

#include "tamba-core/session/transfer/start.hpp"

namespace tamba::core::transfer {
namespace {

TEST(TransferTable, ReportsOnlyWhileRunningAndLeavesWithItsResult) {
  std::vector<TransferInfo> seen;
  TransferTable table([&](const TransferInfo& t) { seen.push_back(t); });
  const auto a = table.next_id(), b = table.next_id(), c = table.next_id();
  EXPECT_EQ(std::vector<std::uint64_t>({a, b, c}), std::vector<std::uint64_t>({1, 2, 3}));

  TransferInfo up;
  up.id = a;
  up.direction = TransferDirection::upload;
  table.insert(up);
  table.set_total(a, 10);
  table.set_done(a, 4);
  table.finish_upload(a, std::string("/srv/x"));
  table.set_done(a, 9);  // gone: nothing
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().state, TransferState::done);
  EXPECT_EQ(seen.back().done, 10u);
  EXPECT_EQ(seen.back().remote_path, "/srv/x");
  EXPECT_TRUE(table.list().empty());

  TransferInfo down;
  down.id = b;
  table.insert(down);
  table.finish_download(b, calls::RemoteError{"disconnected", "the link closed"});
  EXPECT_EQ(seen.back().state, TransferState::failed);
  EXPECT_EQ(seen.back().error_code, "disconnected");
  EXPECT_EQ(seen.back().error_message, "the link closed");

  const auto count = seen.size();
  EXPECT_FALSE(table.cancel(c));  // never started
  EXPECT_FALSE(table.cancel(a));  // finished
  table.finish_download(c, Unit{});
  EXPECT_EQ(seen.size(), count);
}

TEST(TransferDisplayName, LastComponentOrNothing) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/me/a.txt", "a.txt"},
      {"a.txt", "a.txt"},
      {"/home/me/dir/", "dir"},
      {"/home/me/..", ""},
      {"..", ""},
      {"/", ""},
      {"", ""},
      {"/home/me/.", "me"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(transfer_display_name(k.path), k.want);
  }
}

}  // namespace
}  // namespace tamba::core::transfer
