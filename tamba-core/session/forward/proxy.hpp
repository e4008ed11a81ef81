// The tasks of one port forward: the listener that accepts browser
// connections on the loopback port, and one proxy task per connection that
// lets it through the web-preview door and then pipes it both ways over a
// `tcp.connect` stream to the computer's port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tamba-core/session/calls/await.hpp"
#include "tamba-core/session/door/serve.hpp"
#include "tamba-core/session/forward/table.hpp"

namespace tamba::core::forward {

inline constexpr std::size_t kForwardHeadRoom = 2048;
inline constexpr auto kForwardAcceptRetry = std::chrono::milliseconds{200};

// What a forward's tasks need of the client: the actor's request channel,
// the clock of every wait, and the table they report to.
struct ForwardEnv {
  calls::RemoteSink sink;
  rt::Clock* clock = &rt::system_clock();
  std::shared_ptr<ForwardTable> table;
};

// Which forward a task serves.
struct ForwardTarget {
  std::uint64_t id = 0;  // the table's
  std::string device_id;
  std::uint16_t remote_port = 0;
  door::DoorSettings door;  // the local port and the entry key
  ForwardTable::Counter counter;
};

// Accepts until aborted; every connection gets a proxy task of its own,
// kept in the forward's entry so that stopping the forward ends it.
rt::Task<> remote_listener_task(boost::asio::ip::tcp::acceptor listener, ForwardTarget target,
                                ForwardEnv env);

rt::Task<> remote_proxy_task(boost::asio::ip::tcp::socket conn, ForwardTarget target,
                             ForwardEnv env);

// Ends a stream with the error, or plainly when the error has neither code
// nor text; the end is sent only while the stream is still registered.
void remote_stream_end_error(mux::StreamHandle& stream, const mux::StreamError& error);
void remote_stream_end_ok(mux::StreamHandle& stream);

}  // namespace tamba::core::forward
