// Reading a connection's first bytes for the door, and the loopback-only
// listeners that the door stands in front of.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/door/gate.hpp"

namespace tamba::core::door {

struct DoorSettings {
  std::uint16_t port = 0;  // the door's local port, which names the cookie
  std::string key;
};

// A head that has not arrived by then is judged on what did.
inline constexpr std::chrono::seconds kDoorHeadTime{10};

// Reads the connection's first bytes into `head` in chunks of at most
// 4,096 bytes until they are enough to judge, the peer closes, a read fails
// or the head time is up, and judges them. Nothing when no byte arrived.
rt::Task<std::optional<DoorVerdict>> door_serve(std::shared_ptr<boost::asio::ip::tcp::socket> conn,
                                                std::shared_ptr<std::string> head,
                                                DoorSettings settings,
                                                rt::Clock* clock = &rt::system_clock());

enum class LoopbackFamily : std::uint8_t { v4, v6 };

// A listener on 127.0.0.1 or ::1 only, at `port` (0: any free port).
Result<boost::asio::ip::tcp::acceptor> door_listen_loopback(const rt::Executor& ex,
                                                            LoopbackFamily family,
                                                            std::uint16_t port);

}  // namespace tamba::core::door
