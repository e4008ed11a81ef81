// One WebSocket to a relay server (protocol in ../RELAY.md): the endpoint
// proves its key, then sends and receives QUIC datagrams and candidate
// addresses by endpoint id. Writes may come from any thread; the socket is
// only touched on the strand of the task that runs the link.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tamba-core/net/p2p/layer.hpp"
#include "tamba-core/net/proxy/proxy.hpp"
#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::p2p::quic {

using Udp = boost::asio::ip::udp::endpoint;

// Frame kinds of the relay protocol.
enum class RelayKind : std::uint8_t {
  challenge = 0x01,
  auth = 0x02,
  welcome = 0x03,
  refused = 0x04,
  datagram = 0x10,
  candidates = 0x11,
  no_peer = 0x12,
};

inline constexpr std::string_view kRelayAuthLabel = "quorlet/relay/v1";
// Version of the long-header probes on the QUIC socket, which ngtcp2 never sees.
inline constexpr std::uint32_t kProbeVersion = 0x51524c59;
inline constexpr std::size_t kMaxRelayFrame = 64 << 10;

// Frame helpers, shared with the fuzz target.
struct RelayFrame {
  RelayKind kind{};
  EndpointId peer{};                   // datagram, candidates, no_peer
  bool answer_wanted = false;          // candidates
  std::vector<Udp> addrs;              // candidates
  std::span<const std::uint8_t> body;  // datagram payload, challenge nonce, welcome token, refusal
};
std::optional<RelayFrame> relay_frame_parse(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> relay_candidates_frame(const EndpointId& peer, bool answer_wanted,
                                                 const std::vector<Udp>& addrs);
std::vector<std::uint8_t> relay_datagram_frame(const EndpointId& peer,
                                               std::span<const std::uint8_t> pkt);
// The address a discovery reply names, when the datagram is one; nothing
// for every other datagram (QUIC packets go on to ngtcp2).
bool is_probe(std::span<const std::uint8_t> pkt);
std::optional<Udp> probe_reply_addr(std::span<const std::uint8_t> pkt);
std::vector<std::uint8_t> probe_request(std::span<const std::uint8_t> token);

struct RelayEvents {
  std::function<void(const EndpointId& from, std::span<const std::uint8_t> pkt)> datagram;
  std::function<void(const EndpointId& from, bool answer_wanted, std::vector<Udp> addrs)>
      candidates;
};

struct RelayParams {
  RelayConfig relay;
  crypto::Secret32 key;  // the endpoint's Ed25519 seed
  EndpointId id{};
  std::vector<std::vector<std::uint8_t>> pins;
  std::optional<std::string> proxy;  // "http://[user:pass@]host:port"
};

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  enum class State : std::uint8_t { connecting, up, gone };

  explicit RelayLink(RelayParams params) : params_(std::move(params)) {}

  // Connects, proves the key, then reads until the link ends. Run as a task.
  static rt::Task<> run(std::shared_ptr<RelayLink> self, RelayEvents events);

  const std::string& url() const noexcept { return params_.relay.url; }
  rt::WatchReceiver<State> state() const { return state_.subscribe(); }
  const std::string& failure() const noexcept { return failure_; }
  // The token for the discovery port, once up.
  std::vector<std::uint8_t> token() const;

  // Queued; sent in order once up, dropped once gone.
  void send(std::vector<std::uint8_t> frame);
  // Ends the link once up; true when it is not up yet, and the caller must
  // abort the task that runs it (no write of ours is in flight then).
  bool close();
  bool idle() const {
    std::lock_guard lk(mu_);
    return out_.empty() && !writing_;
  }

 private:
  template <class Ws>
  rt::Task<tamba::Result<void>> session(Ws& ws, const RelayEvents& events);
  void pump();
  void finish(std::string why);

  RelayParams params_;
  rt::WatchSender<State> state_{State::connecting};
  mutable std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> out_;
  bool writing_ = false;
  std::function<void()> write_next_;  // set on the link's strand while up
  std::optional<rt::Executor> strand_;
  std::function<void()> cancel_;
  bool closing_ = false;
  std::vector<std::uint8_t> token_;
  std::string failure_;
};

}  // namespace tamba::core::p2p::quic
