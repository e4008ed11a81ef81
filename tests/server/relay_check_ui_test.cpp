// check_relay_server through the built library as the user interface calls
// it, before anything else was set up, against a plain-HTTP stand-in on
// loopback.
#include <gtest/gtest.h>

#include "server/service_fixture.hpp"
#include "ui_harness/ui.hpp"

namespace tamba::ui {
namespace {

const Library& lib() { return loaded_library(library_path()); }

std::string check(const std::string& url, const std::string& code) {
  Reply reply(wait_one(lib().call(58, Args().str(url).str(code).data()), 20'000ms));
  EXPECT_EQ(reply.action(), 0);
  return reply.str();
}

TEST(RelayCheckUi, CodesThroughTheBridge) {
  core::server::testing::Service s({"--plain", "--access", "k"});
  EXPECT_EQ(check(s.base() + "/", "k"), "");
  EXPECT_EQ(check(s.base(), ""), "access_code_required");
  EXPECT_EQ(check(s.base(), "x"), "access_code_wrong");
  EXPECT_EQ(check("http://127.0.0.1:1", "k"), "unreachable");
}

}  // namespace
}  // namespace tamba::ui
