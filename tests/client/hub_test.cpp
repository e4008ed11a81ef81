// The hub owner on its own: the daemon's peer list as rows for the link
// table, and what the daemon's messages say of each computer's reach.
#include <gtest/gtest.h>

#include "tamba-core/engine/client/hub_owner.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::client {
namespace {

namespace pb = proto::v1;

pb::PeerInfo computer(std::string id, bool online, std::string name = "other") {
  pb::PeerInfo p;
  p.device_id = std::move(id);
  p.name = std::move(name);
  p.path = "relay";
  p.online = online;
  return p;
}

// "id:name:path:status" of every row, in order.
std::vector<std::string> rows(const HubPlan& plan) {
  std::vector<std::string> out;
  for (const auto& r : plan.rows) {
    out.push_back(r.info.device_id + ":" + r.info.name + ":" + r.info.path + ":" +
                  std::to_string(r.status) + (r.local ? ":local" : ""));
  }
  return out;
}

TEST(HubOwner, TheListWaitsForTheIdentityAndNamesThisComputerFirst) {
  pb::PeerList list;
  list.peers = {computer("OTHER", false), computer("THIRD", true)};
  HubOwner phone(false);
  phone.identity({"LOCAL", "tower"});
  EXPECT_FALSE(phone.peer_list(list)) << "no hub beside a phone";

  HubOwner hub(true);
  EXPECT_FALSE(hub.peer_list(list)) << "no identity yet";
  hub.identity({"LOCAL", "tower"});
  auto plan = hub.peer_list(list);
  ASSERT_TRUE(plan);
  EXPECT_EQ(rows(*plan), (std::vector<std::string>{"LOCAL:tower:local:2:local",
                                                   "OTHER:other:relay:0", "THIRD:other:relay:2"}));
  EXPECT_EQ(plan->seen, (std::set<std::string>{"LOCAL", "OTHER", "THIRD"}));

  // The daemon's own record of this computer renames it.
  list.this_computer = computer("LOCAL", false, "desk");
  plan = hub.peer_list(list);
  ASSERT_TRUE(plan);
  EXPECT_EQ(rows(*plan).front(), "LOCAL:desk:local:2:local");
  EXPECT_EQ(hub.identity()->device_name, "desk");
  hub.lost();
  EXPECT_FALSE(hub.peer_list(list));
}

TEST(HubOwner, TheDaemonsWordOnAComputerSetsItsStatus) {
  i18n::i18n_set_lang(i18n::Lang::en);
  struct Case {
    const char* problem;  // null: the computer is not among the unreachable
    std::uint8_t status;
    bool pass, text;
  };
  for (const Case& c : {Case{nullptr, 2, true, false}, Case{"update_here", 7, false, true},
                        Case{"update_there", 6, false, true}, Case{"offline", 0, false, false}}) {
    SCOPED_TRACE(c.problem ? c.problem : "(reached)");
    HubOwner hub(true);
    hub.identity({"LOCAL", "tower"});
    Envelope env;
    auto& l = env.body.set_session_list({});
    if (c.problem) {
      auto& row = l.unreachable.emplace_back(computer("OTHER", false));
      row.problem = c.problem;
    }
    const HubStep step = hub.message("OTHER", env, 1, "other");
    EXPECT_EQ(step.status, std::optional<std::uint8_t>(c.status));
    EXPECT_EQ(step.pass, c.pass);
    EXPECT_EQ(step.status_text.has_value(), c.text);
    // The same word again changes nothing.
    EXPECT_FALSE(hub.message("OTHER", env, c.status, "other").status);

    // The next list takes the daemon's word over the row's online flag,
    // until the computer leaves the list.
    pb::PeerList list;
    list.peers = {computer("OTHER", true)};
    EXPECT_EQ(hub.peer_list(list)->rows.at(1).status, c.status);
    (void)hub.peer_list(pb::PeerList{});
    EXPECT_EQ(hub.peer_list(list)->rows.at(1).status, 2);
  }
}

TEST(HubOwner, OnlyTheDaemonsListAndPongStopAtTheHub) {
  HubOwner hub(true);
  Envelope pong;
  pong.body.set_pong({});
  EXPECT_FALSE(hub.message("OTHER", pong, 2, "other").pass);
  Envelope on_stream = pong;
  on_stream.stream = 9;
  EXPECT_TRUE(hub.message("OTHER", on_stream, 2, "other").pass);
  Envelope hello;
  hello.body.set_hello({});
  const HubStep step = hub.message("OTHER", hello, 2, "other");
  EXPECT_TRUE(step.pass);
  EXPECT_FALSE(step.status);
}

}  // namespace
}  // namespace tamba::core::client
