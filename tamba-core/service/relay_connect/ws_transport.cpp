/*
 * Carries whole frames over one WebSocket and keeps the stream's operations on a single strand. A
 * reader task started by the constructor pushes what arrives into a bounded channel, and
 * read_frame drains it. Writes are copied, spawned on the strand and joined, so their result comes
 * back to the caller. The tasks share ownership of the stream, which can therefore outlive the
 * transport object until the last of them ends.
 */
#include "tamba-core/service/relay_connect/ws_transport.hpp"

#include <boost/asio/post.hpp>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/control/control_ws.hpp"
#include "tamba-core/service/relay_meet/relay_meet.hpp"

namespace tamba::core::relay_connect {
namespace {

struct Arrival {
  // A frame, the end (nothing) or the read error.
  secure::FrameRead frame = std::optional<std::vector<std::uint8_t>>();
};

struct State {
  rt::TaskExecutor strand;
  proxy::WsConnection ws;
};

rt::Executor stream_executor(proxy::WsConnection& conn) {
  return std::visit(
      [](auto& ws) -> rt::Executor { return boost::beast::get_lowest_layer(*ws).get_executor(); },
      conn.ws);
}

// Text messages carry no frames; only binary ones do.
rt::Task<> read_messages(std::shared_ptr<State> st, rt::BoundedSender<Arrival> out) {
  for (;;) {
    auto msg = co_await control::ws_read(st->ws);
    Arrival a;
    // Errors and the end of the stream keep this true, so the loop stops after delivering them;
    // only a binary message clears it.
    bool last = true;
    if (!msg) {
      a.frame = std::move(msg).error();
    } else if (!*msg) {
      a.frame = std::optional<std::vector<std::uint8_t>>();
    } else if ((*msg)->text) {
      continue;
    } else {
      const auto& data = (*msg)->data;
      a.frame = std::optional<std::vector<std::uint8_t>>(std::in_place, data.begin(), data.end());
      last = false;
    }
    // A full channel suspends the reader here, so at most 16 arrivals wait in it and a slow
    // consumer holds back further socket reads. A false result from send also ends the task.
    if (!co_await out.send(std::move(a)) || last) co_return;
  }
}

rt::Task<tamba::Result<void>> write_messages(std::shared_ptr<State> st,
                                             std::vector<std::string> messages) {
  for (auto& m : messages) {
    auto sent = co_await control::ws_write(st->ws, std::move(m), false);
    if (!sent) co_return sent;
  }
  co_return tamba::Result<void>();
}

rt::Task<> close_stream(std::shared_ptr<State> st) { co_await control::ws_close(st->ws); }

class WsFrameTransport final : public secure::FrameTransport {
 public:
  explicit WsFrameTransport(proxy::WsConnection ws) {
    // The executor has to be taken before ws is moved into the State below.
    auto ex = stream_executor(ws);
    st_ =
        std::make_shared<State>(State{rt::detail::task_executor(ex, std::nullopt), std::move(ws)});
    auto [tx, rx] = rt::bounded_channel<Arrival>(16);
    in_ = std::move(rx);
    reader_ = rt::detail::spawn_task<void>(st_->strand, read_messages(st_, std::move(tx)));
  }

  ~WsFrameTransport() override {
    // The pending read ends once the socket is gone; the reader keeps the
    // stream alive until then.
    boost::asio::post(st_->strand, [st = st_] { control::ws_shutdown(st->ws); });
    reader_.abort();
  }

  boost::asio::awaitable<secure::FrameRead> read_frame() override {
    if (ended_) co_return std::optional<std::vector<std::uint8_t>>();
    auto a = co_await in_.recv();
    if (!a) {
      ended_ = true;
      co_return std::optional<std::vector<std::uint8_t>>();
    }
    // An error is handed out once; after it, as after a clean end, further calls return the end
    // without waiting on the channel.
    if (!a->frame || !*a->frame) ended_ = true;
    co_return std::move(a->frame);
  }

  boost::asio::awaitable<tamba::Result<void>> write_frame(
      std::span<const std::uint8_t> frame) override {
    // The array lives in this coroutine's frame until the awaited write finishes, so the span
    // passed on stays valid.
    std::span<const std::uint8_t> one[] = {frame};
    co_return co_await write_frames(one);
  }

  boost::asio::awaitable<tamba::Result<void>> write_frames(
      std::span<const std::span<const std::uint8_t>> frames) override {
    std::vector<std::string> messages;
    messages.reserve(frames.size());
    for (auto f : frames) {
      // Sizes are checked while copying, before the write task exists, so one oversized frame
      // means that no frame of the batch is sent. Exactly 262144 bytes still passes.
      if (f.size() > relay_meet::kRelayMessageMax) co_return tamba::Error("frame too large");
      messages.emplace_back(f.begin(), f.end());
    }
    auto task = write_messages(st_, std::move(messages));
    auto writer = rt::detail::spawn_task<tamba::Result<void>>(st_->strand, std::move(task));
    co_return co_await writer.join();
  }

  // A WebSocket has no half close: the closing handshake ends both ways.
  tamba::Result<void> close_write() override {
    // The task is not joined: success here means that the close was started, not that the
    // handshake finished.
    auto task = close_stream(st_);
    rt::detail::spawn_task<void>(st_->strand, std::move(task));
    return {};
  }

 private:
  std::shared_ptr<State> st_;
  rt::Receiver<Arrival> in_;
  rt::JoinHandle<void> reader_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<secure::FrameTransport> ws_frame_transport(proxy::WsConnection ws) {
  return std::make_unique<WsFrameTransport>(std::move(ws));
}

}  // namespace tamba::core::relay_connect
