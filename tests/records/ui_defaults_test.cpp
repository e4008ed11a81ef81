// The ui_*_default operations through the built library, as the user
// interface calls them: every string empty, every list empty, every number
// 0, every flag false.
#include <gtest/gtest.h>

#include "records/fill.hpp"
#include "ui_harness/ui.hpp"

// Byte fixtures keep their hand-made layout.
// clang-format off

namespace tamba::ui {
namespace {

using records_test::Enc;

const Library& lib() { return loaded_library(library_path()); }

struct DefaultCase {
  const char* name;
  std::int32_t id;
  Bytes reply;
};

Enc ok() { return Enc().le(0, 1); }

const DefaultCase kDefaults[] = {
    {"ui_harness_default", 164,
     ok().le(0, 4).str("").str("").str("").str("").count(0).flag(false).flag(false).str("").str("").str("")
         .flag(false).str("").str("").count(0).count(0).count(0).count(0).b},
    {"ui_harness_mode_default", 165, ok().str("").str("").le(0, 4).b},
    {"ui_harness_models_default", 166, ok().str("").count(0).b},
    {"ui_launch_command_default", 167,
     ok().str("").str("").str("").str("").count(0).count(0).str("").str("").str("").le(0, 4).flag(false)
         .flag(false).flag(false).b},
    {"ui_launch_env_default", 168, ok().str("").str("").flag(false).b},
    {"ui_launch_permission_default", 169, ok().str("").count(0).flag(false).b},
};

TEST(UiDefaults, ReplyBytes) {
  for (const auto& c : kDefaults) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wait_one(lib().call(c.id, {})), c.reply);
  }
}

TEST(UiDefaults, LaunchEnvIsTwoEmptyStringsAndAFalseFlag) {
  EXPECT_EQ(wait_one(lib().call(168, {})), bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// They take no arguments: a stray byte aborts the call before the body.
TEST(UiDefaults, ExtraArgumentByteAborts) {
  for (const auto& c : kDefaults) {
    SCOPED_TRACE(c.name);
    const Bytes reply = wait_one(lib().call(c.id, Args().u8(0).data()));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 3);
  }
}

}  // namespace
}  // namespace tamba::ui
// clang-format on
