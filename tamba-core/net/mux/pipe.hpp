// A pipe between a local socket and a stream (forwarded TCP connections):
// the two halves run joined and the pipe ends when both have ended.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "tamba-core/net/mux/handle.hpp"

namespace tamba::core {
namespace mux {

// Socket to stream in pieces of up to 32,768 bytes, FIN at the socket's end
// of file; a read error ends the stream with ("io", text).
rt::Task<std::optional<StreamError>> mux_pipe_to_stream(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::shared_ptr<StreamHandle> stream);

// Stream to socket, crediting after each write; the stream's end or a
// closed reader ends it.
rt::Task<std::optional<StreamError>> mux_pipe_from_stream(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::shared_ptr<StreamHandle> stream);

// Both halves, joined; the first half's error, if any.
rt::Task<std::optional<StreamError>> mux_pipe(boost::asio::ip::tcp::socket socket,
                                              StreamHandle stream);

}  // namespace mux
}  // namespace tamba::core
