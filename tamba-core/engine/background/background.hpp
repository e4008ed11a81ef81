// Short tasks the client actor hands its slow or waiting work to: telling
// the rendezvous service about pairings, unpairs and push tokens, the
// direct unpair notice, the LAN sweep, the link check timer, and following
// the service's control connection. Each takes copies of its inputs; what
// the actor is to hear is returned or handed to a sink.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "tamba-core/net/lan_sweep/lan_sweep.hpp"
#include "tamba-core/net/secure/handshake.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/control/control.hpp"
#include "tamba-core/service/server/client.hpp"

namespace tamba::core::background {

inline constexpr auto kLinkCheckDelay = std::chrono::seconds(15);
inline constexpr auto kDirectNoticeLimit = std::chrono::seconds(4);
inline constexpr std::size_t kControlCapacity = 64;

// POST "/v1/pairings" for one computer; the reply and any error are dropped.
rt::Task<> pairing_registration_task(std::shared_ptr<server::ServerClient> service,
                                     std::string device_id);
// The same for each id in turn, each waited for before the next.
rt::Task<> pairings_registration_task(std::shared_ptr<server::ServerClient> service,
                                      std::vector<std::string> device_ids);

// The signed DELETE "/v1/pairings"; a failure is logged only.
rt::Task<> unpair_notice_task(std::shared_ptr<server::ServerClient> service,
                              crypto::DeviceIdentity identity, std::string device_id);
// Its body: {"peer_id", "proof", "ts"}, ts the wall clock in milliseconds.
boost::json::object unpair_notice_body(const crypto::DeviceIdentity& identity,
                                       std::string_view device_id, std::uint64_t ts);

// The prepared envelope to the first direct address that links, within 4 s.
rt::Task<> direct_notice_task(std::vector<secure::SocketAddr> addrs, secure::ComputerKey computer,
                              crypto::DeviceIdentity identity, secure::HandshakePayload greeting,
                              tamba::proto::v1::Envelope envelope,
                              rt::Clock& clock = rt::system_clock());

// POST "/v1/push/token"; a failure writes one log line.
rt::Task<> push_token_task(std::shared_ptr<server::ServerClient> service, std::string provider,
                           std::string token);

// LanSweepDone: the answering addresses, sorted (empty too).
rt::Task<std::vector<boost::asio::ip::address_v4>> lan_sweep_task(
    std::vector<boost::asio::ip::address_v4> candidates, std::uint16_t port,
    lan_sweep::SweepOptions options = {});

// LinkCheckDue after 15 s, with the value given.
struct LinkCheckDue {
  std::string device_id;
  std::uint64_t value = 0;
};
rt::Task<LinkCheckDue> link_check_timer(std::string device_id, std::uint64_t value,
                                        rt::Clock& clock = rt::system_clock());

// Runs the control connection and hands each of its messages to `forward`
// (ServerControl) until the connection's channel ends or `forward` says the
// actor is gone (false); the connection task is stopped either way.
using ControlConnection = std::function<rt::Task<>(std::shared_ptr<server::ServerClient>,
                                                   rt::BoundedSender<control::ControlEvent>)>;
rt::Task<> control_forward_task(std::shared_ptr<server::ServerClient> service,
                                std::function<bool(control::ControlEvent)> forward,
                                ControlConnection connection = control::server_control_loop);

}  // namespace tamba::core::background
