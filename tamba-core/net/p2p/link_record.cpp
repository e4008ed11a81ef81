#include "tamba-core/net/p2p/link_record.hpp"

#include "tamba-core/net/p2p/stream_frames.hpp"

#include <cstring>

namespace tamba::core::p2p {
namespace {

class QuicFrameTransport final : public secure::FrameTransport {
 public:
  QuicFrameTransport(std::shared_ptr<Connection> conn, BiStream stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~QuicFrameTransport() override {
    if (conn_) conn_->close();
  }

  boost::asio::awaitable<secure::FrameRead> read_frame() override {
    for (;;) {
      auto frame = in_.next();
      if (!frame || *frame) co_return std::move(frame);
      std::uint8_t buf[16384];
      auto n = co_await stream_.recv->read_some(buf);
      if (!n) co_return std::move(n).error();
      if (*n == 0) {
        if (in_.empty()) co_return std::optional<std::vector<std::uint8_t>>();
        co_return tamba::Error("stream ended inside a frame");
      }
      in_.feed({buf, *n});
    }
  }

  boost::asio::awaitable<tamba::Result<void>> write_frame(
      std::span<const std::uint8_t> frame) override {
    if (frame.size() > secure::kStreamFrameLimit) co_return tamba::Error("frame too large");
    std::vector<std::uint8_t> out(4 + frame.size());
    const auto len = static_cast<std::uint32_t>(frame.size());
    out[0] = static_cast<std::uint8_t>(len >> 24);
    out[1] = static_cast<std::uint8_t>(len >> 16);
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    if (!frame.empty()) std::memcpy(out.data() + 4, frame.data(), frame.size());
    co_return co_await stream_.send->write(out);
  }

  tamba::Result<void> close_write() override { return stream_.send->finish(); }

 private:
  std::shared_ptr<Connection> conn_;
  BiStream stream_;
  FrameSplitter in_;
};

}  // namespace

AcceptedLink p2p_link_record(std::shared_ptr<Connection> connection, BiStream stream) {
  AcceptedLink link;
  link.paths = connection->paths();
  link.remote_id = endpoint_id_text(connection->remote_id());
  link.connection = connection;
  link.transport = std::make_unique<QuicFrameTransport>(std::move(connection), std::move(stream));
  return link;
}

}  // namespace tamba::core::p2p
