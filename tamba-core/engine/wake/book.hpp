// What the client knows about waking its computers: the network facts each
// one reported, at most one wake attempt per computer, and the wake state
// shown to the user. Runs on the client actor's task only; it reads the
// actor through WakeView, and each step returns what is to be done.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::wake {

namespace pb = ::tamba::proto::v1;

struct WakeState {
  std::string device_id;
  std::string state;  // "", "waking", "awake", "failed"
  std::vector<std::string> tried;
  std::string detail;  // "", "unknown", "not_on_network", "no_answer"
  std::int64_t deadline_ms = 0;
  std::uint32_t network_wake = 0;
  bool can_wake = false;
  bool wifi_only = false;
  bool operator==(const WakeState&) const = default;
};

// What the book reads of the actor: its link table, settings and network.
class WakeView {
 public:
  struct Peer {
    std::string device_id;
    std::string name;
    bool live = false;
    std::uint32_t kind = 0;
  };
  virtual ~WakeView() = default;
  // Every computer of the link table, in the table's iteration order.
  virtual std::vector<Peer> link_table() const = 0;
  // True while the client works through a local daemon.
  virtual bool through_daemon() const = 0;
  virtual bool connecting(const std::string& device_id) const = 0;
  virtual std::optional<std::string> setting(const std::string& key) = 0;
  // Whether this device shares an IPv4 network with one of the interfaces.
  virtual bool same_network(const std::vector<pb::WakeInterface>& target) = 0;
};

// What a step of the book wants done, each kind in order.
struct WakeOut {
  std::vector<std::pair<std::string, std::string>> settings;  // key, value ("" forgets)
  // Computers to dial again soon (the reconnect delay first), and to dial.
  std::vector<std::string> reconnect_soon;
  std::vector<std::string> connect;
  // A WakeRequest on stream 0 over a helper's live link.
  std::vector<std::pair<std::string, pb::WakeRequest>> requests;
  // Magic packets for the blocking pool; never waited for.
  std::vector<std::vector<pb::WakeInterface>> packets;
  std::vector<WakeState> events;
};

inline constexpr auto kWakeAttemptLength = std::chrono::seconds(90);
inline constexpr auto kWakeSendEvery = std::chrono::seconds(15);
inline constexpr auto kWakeConnectEvery = std::chrono::seconds(3);
inline constexpr auto kWakeReconnectDelay = std::chrono::milliseconds(500);

class WakeBook {
 public:
  WakeBook(rt::Clock& clock, WakeView& view) : clock_(clock), view_(view) {}

  // At actor start, once the computers are in the link table.
  WakeOut load();
  // A computer's WakeInfo arrived on its link.
  WakeOut store(const std::string& device_id, const pb::WakeInfo& info);
  // The user asked to wake the computer.
  WakeOut wake(const std::string& device_id);
  // The computer's link came up.
  WakeOut settle_awake(const std::string& device_id);
  // Every housekeeping tick.
  WakeOut check();
  // The computer was unpaired.
  WakeOut forget(const std::string& device_id);
  // A new event sink must hear every held state again.
  WakeOut publish_all() const;

  bool attempting(const std::string& device_id) const { return attempts_.count(device_id) != 0; }

 private:
  struct Attempt {
    std::vector<std::string> tried;
    rt::Clock::TimePoint deadline, next_send, next_connect;
  };
  void send_pass(const std::string& target, WakeOut& out);
  void settle(const std::string& device_id, WakeOut& out);
  void emit(const std::string& device_id, std::string state, std::string detail, WakeOut& out);
  std::optional<WakeView::Peer> peer(const std::string& device_id) const;

  rt::Clock& clock_;
  WakeView& view_;
  std::map<std::string, pb::WakeInfo> facts_;
  std::map<std::string, Attempt> attempts_;
  std::map<std::string, WakeState> last_;
};

// The settings key of a computer's wake facts.
std::string wake_setting_key(const std::string& device_id);

// The local computer's keep-awake and lid status for the administration
// screen: (holding, text in the current language).
std::pair<bool, std::string> keep_awake_status(const pb::Power& power);
std::pair<bool, std::string> lid_status(const pb::Power& power);

}  // namespace tamba::core::wake
