// The desktop's computers as the local daemon gives them: the hub's
// identity (this computer), what the daemon's messages said of each
// computer's reach, and how each row of its peer list is to stand in the
// link table. The actor applies the rows and owns the hub-backed links.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamba-core/engine/client/account_msgs.hpp"

namespace tamba::core::client {

// One computer of the daemon's list: its record with the name and path
// the table shows, and the status it gets.
struct HubRow {
  proto::v1::PeerInfo info;
  bool local = false;
  std::uint8_t status = 0;
};

// The daemon's list applied: the rows, this computer first, and the
// computers that were in it (every other entry goes).
struct HubPlan {
  std::vector<HubRow> rows;
  std::set<std::string> seen;
};

// What a daemon message for a computer does: the status it sets (with
// its text when that is a version mismatch), and whether it goes on to
// the computer's usual handling.
struct HubStep {
  bool pass = true;
  std::optional<std::uint8_t> status;
  std::optional<std::string> status_text;
};

class HubOwner {
 public:
  // `desktop`: beside the local daemon; elsewhere the hub's messages are
  // dropped.
  explicit HubOwner(bool desktop) : desktop_(desktop) {}

  void identity(msg::HubIdentity id);
  // The hub connection went: its identity and what it said go with it.
  void lost();
  bool ready() const { return identity_.has_value(); }
  const std::optional<msg::HubIdentity>& identity() const { return identity_; }

  // Nothing before the hub named this computer.
  std::optional<HubPlan> peer_list(const proto::v1::PeerList& list);
  // A message of the daemon about a computer, given the status and name
  // its entry has now.
  HubStep message(const std::string& device_id, const Envelope& env, std::uint8_t current,
                  const std::string& name);

 private:
  bool desktop_;
  std::optional<msg::HubIdentity> identity_;
  std::map<std::string, std::uint8_t> status_;  // by device id, as the daemon last said
};

}  // namespace tamba::core::client
