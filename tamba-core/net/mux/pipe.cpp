#include "tamba-core/net/mux/pipe.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

namespace tamba::core {
namespace mux {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A stream that ended well is no failure of the pipe.
std::optional<StreamError> failure(StreamError e) {
  if (e.code.empty() && e.text.empty()) return std::nullopt;
  return e;
}

}  // namespace

rt::Task<std::optional<StreamError>> mux_pipe_to_stream(std::shared_ptr<tcp::socket> socket,
                                                        std::shared_ptr<StreamHandle> stream) {
  for (;;) {
    std::vector<std::uint8_t> chunk(kStreamPieceMax);
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(chunk),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (n > 0) {
      chunk.resize(n);
      auto written = co_await stream->write(Bytes(std::move(chunk)));
      if (!written) co_return failure(std::move(written).error());
    }
    if (ec == asio::error::eof) {
      auto fin = stream->finish();
      if (!fin) co_return failure(std::move(fin).error());
      co_return std::nullopt;
    }
    if (ec) {
      StreamEnd end = stream_io(ec.message());
      stream->close(end);
      co_return stream_error_of(end);
    }
  }
}

rt::Task<std::optional<StreamError>> mux_pipe_from_stream(std::shared_ptr<tcp::socket> socket,
                                                          std::shared_ptr<StreamHandle> stream) {
  for (;;) {
    StreamItem item = co_await stream->recv();
    if (auto* data = std::get_if<Bytes>(&item)) {
      boost::system::error_code ec;
      co_await asio::async_write(*socket, asio::buffer(data->data(), data->size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        StreamEnd end = stream_io(ec.message());
        stream->close(end);
        co_return stream_error_of(end);
      }
      stream->consumed(data->size());
    } else if (std::holds_alternative<StreamFin>(item)) {
      boost::system::error_code ec;
      socket->shutdown(tcp::socket::shutdown_send, ec);
    } else if (auto* end = std::get_if<StreamEnd>(&item)) {
      co_return failure(stream_error_of(*end));
    }
  }
}

namespace {

// Aborts the other half when the pipe itself is aborted.
struct AbortOnExit {
  const rt::JoinHandle<std::optional<StreamError>>& task;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

rt::Task<std::optional<StreamError>> mux_pipe(tcp::socket socket, StreamHandle stream) {
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  auto h = std::make_shared<StreamHandle>(std::move(stream));
  auto to = rt::spawn(co_await asio::this_coro::executor, mux_pipe_to_stream(s, h));
  AbortOnExit guard{to};
  auto from = co_await mux_pipe_from_stream(s, h);
  // The stream has ended: nothing read from the socket could go anywhere,
  // so a socket that stays quiet must not hold the pipe open.
  boost::system::error_code ec;
  s->shutdown(tcp::socket::shutdown_receive, ec);
  auto sent = co_await to.join();
  co_return sent ? sent : from;
}

}  // namespace mux
}  // namespace tamba::core
