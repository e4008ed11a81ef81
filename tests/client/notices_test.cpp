// The stream-0 bodies that only need telling, by themselves: each becomes
// its event, named by the link's computer, whatever the body says.
#include <gtest/gtest.h>

#include "tamba-core/engine/client/notices.hpp"

namespace tamba::core::client {
namespace {

struct NoticeCase {
  const char* name;
  Envelope env;
  std::optional<std::size_t> event;  // the ClientEvent index; none: taken, nothing told
};

std::vector<NoticeCase> notice_cases() {
  std::vector<NoticeCase> out;
  auto add = [&](const char* name, auto fill, std::optional<std::size_t> event) {
    Envelope env;
    fill(env.body);
    out.push_back({name, std::move(env), event});
  };
  using Body = Envelope::Body;
  add(
      "spawn result", [](Body& b) { b.set_spawn_result({}).device_id = "OTHER"; }, 12);
  add(
      "restore result", [](Body& b) { b.set_restore_result({}).device_id = "OTHER"; }, 5);
  add(
      "spawn options", [](Body& b) { b.set_spawn_options({}).device_id = "OTHER"; }, 13);
  add(
      "update progress", [](Body& b) { b.set_update_progress({}).device_id = "OTHER"; }, 22);
  add(
      "error", [](Body& b) { b.set_error({}).message = "disk full"; }, 0);
  add(
      "wake result", [](Body& b) { b.set_wake_result({}).sent = 2; }, std::nullopt);
  return out;
}

std::string device_of(const ClientEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.device_id; }) {
          return v.device_id;
        } else {
          return {};
        }
      },
      e);
}

TEST(Notices, EachBodyBecomesItsEventOfTheLinksComputer) {
  for (auto& c : notice_cases()) {
    SCOPED_TRACE(c.name);
    const Notice n = notice_in("PC", c.env);
    EXPECT_TRUE(n.taken);
    ASSERT_EQ(n.event.has_value(), c.event.has_value());
    if (!n.event) continue;
    EXPECT_EQ(n.event->index(), *c.event);
    EXPECT_EQ(device_of(*n.event), "PC");
  }
  const Notice progress = notice_in("PC", notice_cases()[3].env);
  EXPECT_EQ(std::get<event::UpdateProgressEv>(*progress.event).progress.device_id, "PC");
}

TEST(Notices, OtherBodiesAndOtherStreamsAreNotTaken) {
  Envelope list;
  list.body.set_session_list({});
  EXPECT_FALSE(notice_in("PC", list).taken);
  Envelope on_stream = notice_cases()[4].env;
  on_stream.stream = 3;
  EXPECT_FALSE(notice_in("PC", on_stream).taken);
}

}  // namespace
}  // namespace tamba::core::client
