#include "tamba-core/host/device_name/device_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamba::core::device_name {
namespace {

TEST(DeviceName, Sources) {
  using Out = std::optional<std::string>;
  struct Case {
    Out file;
    Out program;
    std::string want;
  } cases[] = {
      {"  desk-01\n", "ignored", "desk-01"},    {"studio.local\n", "ignored", "studio.local"},
      {"  \n", "box.local.local\n", "box"},     {std::nullopt, " laptop \n", "laptop"},
      {std::nullopt, "mini.lan\n", "mini.lan"}, {std::nullopt, "caf\xe9\n", "caf\uFFFD"},
      {std::nullopt, ".local\n", "computer"},   {std::nullopt, "   ", "computer"},
      {std::nullopt, std::nullopt, "computer"},
  };
  for (const auto& c : cases) {
    int runs = 0;
    const std::string got = detail::pick_device_name(c.file, [&] {
      ++runs;
      return c.program;
    });
    EXPECT_EQ(got, c.want);
  }
  EXPECT_FALSE(default_device_name().empty());
}

}  // namespace
}  // namespace tamba::core::device_name
