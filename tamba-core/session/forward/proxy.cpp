/*
 * Carries connections accepted on a local port to a port on a paired computer. The listener task
 * starts one proxy task per connection and hands it to the table; the proxy task lets the door
 * judge the connection, opens a remote stream, sends the bytes the door had read and then copies
 * both ways until the two directions end. The tasks share the table and the target's connection
 * counter, through which progress and errors become visible.
 */
#include "tamba-core/session/forward/proxy.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tamba-core/net/mux/pipe.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/cloexec.hpp"
#include "tamba-proto/entry/entry.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::core::forward {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tamba_core::client::remote_flow";

// Cancellation must end the task. Treated as an ordinary error, it would make the listener sleep
// and accept again.
void rethrow_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

rt::Task<Result<mux::StreamHandle, calls::RemoteError>> open_tcp_stream(const ForwardTarget& target,
                                                                        const ForwardEnv& env) {
  proto::v1::TcpConnect connect;
  connect.port = target.remote_port;
  Open open;
  open.window = mux::kStreamWindow;
  open.service = "tcp.connect";
  open.payload = proto::Bytes(proto::encode(connect));
  auto started = co_await calls::remote_stream_start(env.sink, *env.clock, target.device_id,
                                                     std::move(open), std::string("tunnel"));
  if (!started) co_return std::move(started).error();
  // The answer to a successful connect carries no data, so a payload that does not decode as an
  // empty record is reported as a bad request and the stream is not used.
  auto nothing =
      proto::decode_empty_record(std::span(started->payload.data(), started->payload.size()));
  if (!nothing) co_return calls::remote_err_bad_request(nothing.error().to_string());
  co_return std::move(started->stream);
}

// Stream to socket and socket to stream, joined: the stream is ended by the
// pipe's outcome.
rt::Task<std::optional<mux::StreamError>> pipe_both(std::shared_ptr<tcp::socket> socket,
                                                    std::shared_ptr<mux::StreamHandle> stream) {
  // Socket to stream runs as its own task so that both directions move at once. The guard aborts
  // it when this coroutine is left early, for example by an exception or cancellation.
  auto up = rt::spawn(co_await asio::this_coro::executor, mux::mux_pipe_to_stream(socket, stream));
  struct AbortUp {
    const rt::JoinHandle<std::optional<mux::StreamError>>& task;
    ~AbortUp() { task.abort(); }
  } guard{up};
  auto down = co_await mux::mux_pipe_from_stream(socket, stream);
  // Nothing read from the browser could go anywhere once the stream ended.
  boost::system::error_code ec;
  // Ends a read still waiting on the browser; without it the join below could wait for as long as
  // the browser stays silent.
  socket->shutdown(tcp::socket::shutdown_receive, ec);
  auto sent = co_await up.join();
  // When both directions failed, the error of the sending side is the one reported.
  co_return sent ? sent : down;
}

}  // namespace

void remote_stream_end_error(mux::StreamHandle& stream, const mux::StreamError& error) {
  // An error with neither code nor text is closed exactly like a normal end.
  if (error.code.empty() && error.text.empty()) {
    stream.close(StreamEnd{});
    return;
  }
  // close() sends nothing for a stream that has already left the table.
  stream.close(mux::stream_end_of(error.code, error.text));
}

void remote_stream_end_ok(mux::StreamHandle& stream) { stream.close(StreamEnd{}); }

rt::Task<> remote_listener_task(tcp::acceptor listener, ForwardTarget target, ForwardEnv env) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket conn = co_await rt::accept_cloexec(listener, ec);
    rethrow_abort(ec);
    if (ec) {
      log::debug(kTarget, "proxy accept failed: " + ec.message(),
                 {{"local_port", target.door.port}});
      // The pause keeps a lasting failure, such as running out of file descriptors, from turning
      // the loop into a busy one.
      co_await env.clock->sleep_for(kForwardAcceptRetry);
      continue;
    }
    // Each connection gets its own copy of target and env, so it does not depend on the listener's
    // frame.
    auto task = rt::spawn_with_lang(co_await asio::this_coro::executor,
                                    remote_proxy_task(std::move(conn), target, env));
    env.table->attach_task(target.id, std::move(task));
  }
}

rt::Task<> remote_proxy_task(tcp::socket conn, ForwardTarget target, ForwardEnv env) {
  auto socket = std::make_shared<tcp::socket>(std::move(conn));
  auto head = std::make_shared<std::string>();
  head->reserve(kForwardHeadRoom);
  auto verdict = co_await door::door_serve(socket, head, target.door, env.clock);
  if (!verdict) co_return;  // closed before a request head
  boost::system::error_code ec;
  if (verdict->kind == door::DoorVerdict::Kind::reply) {
    co_await asio::async_write(*socket, asio::buffer(verdict->bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    rethrow_abort(ec);
    // Closes only the sending side, so the browser sees the end of the reply right after its last
    // byte.
    socket->shutdown(tcp::socket::shutdown_send, ec);
    log::debug(kTarget, "proxy: a request turned away at the door");
    co_return;
  }

  // Counted from here until the connection ends, also when it is aborted;
  // taken off before the ending is published.
  struct Counted {
    ForwardTable::Counter counter;
    bool held = true;
    // `held` makes the count drop once only: the explicit calls below come before the ending is
    // published, and the destructor covers the other ways out, including cancellation.
    void release() {
      if (held) counter->fetch_sub(1);
      held = false;
    }
    ~Counted() { release(); }
  } counted{target.counter};
  target.counter->fetch_add(1);
  // Comes after the increment so that whoever is woken reads the new count. Connections turned
  // away at the door never get this far and are not counted.
  env.table->notify();

  auto opened = co_await open_tcp_stream(target, env);
  if (!opened) {
    socket->close(ec);
    counted.release();
    // Of the ways to fail, only this one leaves an error on the target.
    env.table->set_error(target.id, opened.error());
    co_return;
  }
  auto stream = std::make_shared<mux::StreamHandle>(std::move(*opened));
  // The head the door read goes first, unchanged.
  auto first = co_await stream->write(proto::Bytes::copy(std::string_view(verdict->bytes)));
  std::optional<mux::StreamError> failed;
  if (!first) {
    failed = std::move(first).error();
  } else {
    failed = co_await pipe_both(socket, stream);
  }
  if (failed) {
    remote_stream_end_error(*stream, *failed);
  } else {
    remote_stream_end_ok(*stream);
  }
  socket->close(ec);
  counted.release();
  // The stream did open, so an earlier connect error is cleared, even when the copying itself
  // ended with a failure.
  env.table->set_error(target.id, std::nullopt);
}

}  // namespace tamba::core::forward
