// Relay choice: the task that fetches the service's relay list, times an
// HTTP round trip to every relay and reports the times and failures, so the
// service can pick where two devices meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/server/client.hpp"

namespace tamba::core::relay_rtt {

inline constexpr auto kRttRunSpacing = std::chrono::seconds(60);
inline constexpr auto kRttPeriodOk = std::chrono::seconds(1800);
inline constexpr auto kRttPeriodRetry = std::chrono::seconds(60);

struct RelayEntry {
  std::string id, url, cert;
  bool operator==(const RelayEntry&) const = default;
};

struct RelayList {
  std::vector<RelayEntry> relays;
  std::vector<server::QuicRelay> quic;
};
RelayList relay_list_from_reply(const boost::json::value& reply);

// The relay's base for timing: "/v1/relay" dropped, ws schemes as http.
std::string relay_ping_base(std::string_view url);

// Lowest of three timed GETs after one that opens the connection.
rt::Task<tamba::Result<std::uint32_t>> server_relay_http_step(
    RelayEntry relay, std::optional<std::string> trusted_roots_pem);

using RttTrigger = server::Watched<std::uint64_t>;

// Runs until the trigger's owner aborts it.
rt::Task<> server_relay_rtt(std::shared_ptr<server::ServerClient> client,
                            std::shared_ptr<RttTrigger> trigger);

// One run: list, probes, report. True when every relay got a time and
// both calls went through.
rt::Task<bool> server_relay_rtt_run(server::ServerClient& client);

}  // namespace tamba::core::relay_rtt
