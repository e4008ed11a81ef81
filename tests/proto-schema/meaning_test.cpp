#include "tamba-proto/schema/meaning.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace m = tamba::proto::v1::meaning;

namespace {

struct Case {
  const char* what;
  std::function<std::string_view(std::int32_t)> name;
  std::int32_t number;
  std::string_view want;
};

TEST(SchemaMeaning, NamesOfNumbers) {
  const Case cases[] = {
      {"activity first", m::activity_kind, 1, "peer_connected"},
      {"activity last", m::activity_kind, 10, "paired"},
      {"activity zero", m::activity_kind, 0, ""},
      {"activity above", m::activity_kind, 11, ""},
      {"activity negative", m::activity_kind, -1, ""},
      {"pair reason", m::pair_failure, 2, "wrong_code"},
      {"pair reason last", m::pair_failure, 12, "account_mismatch"},
      {"pair reason none", m::pair_failure, 0, ""},
      {"pair reason above", m::pair_failure, 13, ""},
      {"harness", m::harness, 3, "antigravity"},
      {"harness none", m::harness, 0, ""},
      {"harness unknown", m::harness, 4, ""},
      {"state approval", m::agent_state, 3, "approval"},
      {"state zero", m::agent_state, 0, "unknown"},
      {"state nine", m::agent_state, 9, "unknown"},
      {"role user", m::message_role, 1, "user"},
      {"role two", m::message_role, 2, "assistant"},
      {"role zero", m::message_role, 0, "assistant"},
      {"tool task", m::tool_kind, 7, "task"},
      {"tool eight", m::tool_kind, 8, "other"},
      {"tool negative", m::tool_kind, -3, "other"},
      {"item in progress", m::plan_item_state, 1, "in_progress"},
      {"item done", m::plan_item_state, 2, "done"},
      {"item other", m::plan_item_state, 3, "pending"},
      {"notice last", m::notice_kind, 7, "command_output"},
      {"notice eight", m::notice_kind, 8, ""},
      {"notice zero", m::notice_kind, 0, ""},
      {"outcome ok", m::action_outcome, 0, "ok"},
      {"outcome failed", m::action_outcome, 3, "failed"},
      {"outcome four", m::action_outcome, 4, "unsupported"},
      {"outcome negative", m::action_outcome, -1, "unsupported"},
      {"note quota", m::panel_note, 3, "no_quota"},
      {"note four", m::panel_note, 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name(c.number), c.want) << c.what;
  }
}

TEST(SchemaMeaning, FileEntryKinds) {
  EXPECT_EQ(m::fs_entry_kind(0), "other");
  EXPECT_EQ(m::fs_entry_kind(2), "dir");
  EXPECT_EQ(m::fs_entry_kind(3), "symlink");
  EXPECT_EQ(m::fs_entry_kind(7), "other");
  EXPECT_EQ(m::fs_entry_kind(0xFFFFFFFFu), "other");
}

static_assert(m::activity_kind(5) == "session_ended");
static_assert(m::tool_kind(1) == "read");

}  // namespace
