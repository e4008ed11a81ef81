// One QUIC connection's protocol state, without I/O: datagrams in, packets
// out through a sink, a timer deadline, and stream buffers. This file and
// conn.cpp are the only ones that speak to ngtcp2, so a move to another
// ngtcp2 version stays here. Not thread-safe: its endpoint serialises all
// calls.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/net/p2p/layer.hpp"
#include "tamba-core/net/p2p/quic/tls.hpp"

namespace tamba::core::p2p::quic {

using Udp = boost::asio::ip::udp::endpoint;
using Nanos = std::uint64_t;  // steady-clock nanoseconds

inline constexpr std::size_t kCidLen = 16;
using Cid = std::vector<std::uint8_t>;

// Packets go out through this: the path's local address, remote, bytes.
using PacketSink = std::function<void(const Udp&, const Udp&, std::span<const std::uint8_t>)>;

// Bytes of one stream. ngtcp2 keeps pointers into sent data until it is
// acknowledged, so outgoing bytes live in fixed chunks that never move.
class OutQueue {
 public:
  static constexpr std::size_t kChunk = 64 << 10;
  static constexpr std::size_t kSpareChunks = 16;

  void append(std::span<const std::uint8_t> bytes);
  // The unsent bytes that are contiguous in memory.
  std::span<const std::uint8_t> unsent() const;
  void mark_sent(std::size_t n) noexcept { sent_ += n; }
  void ack(std::uint64_t upto);
  bool has_unsent() const noexcept { return sent_ < end_; }
  std::size_t unsent_len() const noexcept { return static_cast<std::size_t>(end_ - sent_); }
  std::size_t unacked() const noexcept { return static_cast<std::size_t>(end_ - acked_); }

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
  // Chunks freed by acknowledgements, taken by the next appends: a stream in
  // full flow reuses its memory instead of handing it back to the allocator
  // (which returns it to the kernel and faults it in again).
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::uint64_t base_ = 0;  // stream offset of chunks_[0][0]
  std::uint64_t end_ = 0, sent_ = 0, acked_ = 0;
};

struct StreamBuf {
  OutQueue out;
  bool fin_queued = false, fin_sent = false;
  std::vector<std::uint8_t> in;
  std::size_t in_head = 0;  // bytes of `in` already taken
  bool in_fin = false;
  bool reset = false;
};

class Conn {
 public:
  struct Params {
    std::shared_ptr<TlsIdentity> tls;
    std::string alpn;                  // client: offered; server: the only accepted
    std::optional<EndpointId> expect;  // client: the peer key it must present
    Udp local, remote;
    Nanos now = 0;
  };

  // The first packet of a new connection; nothing when it is not one.
  struct InitialInfo {
    Cid dcid, scid;
    std::uint32_t version = 0;
  };
  static std::optional<InitialInfo> parse_initial(std::span<const std::uint8_t> pkt);
  // The destination connection id of any packet (short headers: kCidLen).
  static std::optional<Cid> packet_dcid(std::span<const std::uint8_t> pkt);

  static tamba::Result<std::unique_ptr<Conn>> client(Params p);
  static tamba::Result<std::unique_ptr<Conn>> server(Params p, const InitialInfo& initial);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Feeds one datagram that arrived on the path (local label, remote).
  void recv(const Udp& local, const Udp& remote, std::span<const std::uint8_t> pkt, Nanos now);
  // Client: validates the path and moves there once it answers. False when
  // it cannot start now (handshake not confirmed, no spare id); retry later.
  bool migrate(const Udp& local, const Udp& remote, Nanos now);
  enum class Probe : std::uint8_t { none, pending, ok, failed };
  Probe probe() const noexcept { return probe_; }
  // The remote address of the path in use.
  Udp path_remote() const;
  // Writes what may be sent now.
  void flush(Nanos now, const PacketSink& sink);
  Nanos expiry() const;
  void on_expiry(Nanos now);
  // Starts a graceful close: one CONNECTION_CLOSE.
  void close(Nanos now, const PacketSink& sink);

  tamba::Result<std::int64_t> open_bidi();
  // The app took n bytes from a stream: widen the windows.
  void consumed(std::int64_t sid, std::size_t n);

  // Counts what a reader, an acceptor or a handshake waiter may wait for:
  // stream bytes, ends and resets, streams the peer opened, the handshake's
  // end, the connection's end. Acknowledgements alone leave it.
  std::uint64_t events() const noexcept { return events_; }
  bool handshake_done() const noexcept { return handshake_done_; }
  bool closed() const noexcept { return closed_; }
  const std::string& error() const noexcept { return error_; }
  const EndpointId& remote_id() const noexcept { return remote_id_; }
  const std::string& alpn() const noexcept { return alpn_selected_; }
  const Udp& remote() const noexcept { return remote_; }
  const Udp& local() const noexcept { return local_; }

  std::map<std::int64_t, StreamBuf> streams;
  std::deque<std::int64_t> opened_by_peer;
  std::vector<Cid> new_cids;  // source ids to register with the endpoint
  std::vector<Cid> own_cids;  // every source id issued, to unregister

 private:
  Conn() = default;
  tamba::Result<void> init(Params p, bool server, const InitialInfo* initial);
  void fail(std::string text);

  struct Ngtcp2;
  friend struct Ngtcp2;
  void* conn_ = nullptr;  // ngtcp2_conn*
  gnutls_session_t session_ = nullptr;
  struct Ref;
  std::unique_ptr<Ref> ref_;
  std::shared_ptr<TlsIdentity> tls_;
  std::optional<EndpointId> expect_;
  std::string alpn_;
  std::string alpn_selected_;
  EndpointId remote_id_{};
  bool is_server_ = false;
  bool handshake_done_ = false;
  std::uint64_t events_ = 0;
  Probe probe_ = Probe::none;
  bool closed_ = false;
  bool close_sent_ = false;
  bool close_pending_ = false;  // a local failure the peer must hear of
  alignas(std::max_align_t)
      std::array<std::uint8_t, 64> ccerr_{};  // ngtcp2_connection_close_error, opaque here
  std::string error_;
  Udp local_, remote_;
  std::vector<std::uint8_t> local_sa_, remote_sa_;
};

}  // namespace tamba::core::p2p::quic
