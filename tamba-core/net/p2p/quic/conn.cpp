/*
 * Drives one ngtcp2 connection and its GnuTLS session as a passive state machine: recv() and
 * on_expiry() feed it, ngtcp2 answers through the callbacks in Conn::Ngtcp2, and flush() hands
 * finished packets to a sink. The callbacks only record what happened, in `streams`, the id lists,
 * `probe_` and `events_`, which the endpoint inspects after each call. Outgoing bytes wait in an
 * OutQueue until acknowledged, while incoming bytes wait in StreamBuf::in until a reader takes
 * them and consumed() returns the window credit. A failure goes through fail(), after which the
 * connection stays closed; call flush() after feeding it, since acknowledgements, probes and a
 * pending close leave only there.
 */
#include "tamba-core/net/p2p/quic/conn.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>
#include <set>

namespace tamba::core::p2p::quic {

// The header keeps this struct as a plain 64-byte array, `ccerr_`, that recv() and flush() cast
// back; a larger struct would be written past the end of it.
static_assert(sizeof(ngtcp2_connection_close_error) <= 64);

namespace {
// Leaves TLS 1.3 alone enabled, as QUIC requires, and turns off the middlebox compatibility mode,
// which QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-"
    "ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";
// Serves both as ngtcp2's payload limit in init() and as the size of the write buffers, so the two
// cannot drift apart.
constexpr std::size_t kMaxPacket = 1452;
constexpr int kFlushBudget = 256;  // packets per flush; the rest waits for the next turn

ngtcp2_conn* raw(void* p) { return static_cast<ngtcp2_conn*>(p); }

// The length must stay kCidLen: short-header packets do not carry the id's length, and
// packet_dcid() assumes this one.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}
Cid cid_bytes(const ngtcp2_cid& c) { return Cid(c.data, c.data + c.datalen); }
// An id longer than ngtcp2's fixed array is cut to fit.
ngtcp2_cid cid_of(const Cid& c) {
  ngtcp2_cid out{};
  out.datalen = std::min(c.size(), sizeof out.data);
  std::memcpy(out.data, c.data(), out.datalen);
  return out;
}

// Copies the raw socket address into the asio endpoint. The family arrives with the bytes, and
// asio derives the endpoint's size from it.
Udp udp_of(const ngtcp2_addr& a) {
  Udp out;
  std::memcpy(out.data(), a.addr, std::min<std::size_t>(a.addrlen, sizeof(sockaddr_in6)));
  out.resize(a.addrlen);
  return out;
}
}  // namespace

// The session pointer leads here. `ref` must stay the first member, because ngtcp2's crypto helper
// sees the pointer as an ngtcp2_crypto_conn_ref while get_conn() and verify() cast the same
// pointer to Ref.
struct Conn::Ref {
  ngtcp2_crypto_conn_ref ref;
  Conn* self;
};

// The callbacks, as members of a friend so they reach the private state.
struct Conn::Ngtcp2 {
  // Reads `conn_` at call time, since the Ref is filled in before the ngtcp2 connection exists.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) {
    return raw(reinterpret_cast<Ref*>(r)->self->conn_);
  }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
  }

  // The id goes into two lists with different lives: the endpoint empties `new_cids` as it
  // registers them, while `own_cids` keeps them for removal at the end. Until the endpoint has
  // picked it up, a packet sent to the new id finds no connection.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* c = static_cast<Conn*>(user);
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    c->new_cids.push_back(cid_bytes(*cid));
    c->own_cids.push_back(cid_bytes(*cid));
    return 0;
  }

  // The protocol name points into the session's memory, hence the copy. Raising `events_` is what
  // lets the endpoint wake those waiting for the handshake.
  static int handshake_completed(ngtcp2_conn*, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->handshake_done_ = true;
    ++c->events_;
    gnutls_datum_t d{};
    if (gnutls_alpn_get_selected_protocol(c->session_, &d) == 0)
      c->alpn_selected_.assign(reinterpret_cast<const char*>(d.data), d.size);
    return 0;
  }

  // Streams opened on this side get their entry in open_bidi(); those of the peer also queue here
  // for an acceptor.
  static int stream_open(ngtcp2_conn* conn, int64_t sid, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (!ngtcp2_conn_is_local_stream(conn, sid)) {
      c->streams.try_emplace(sid);
      c->opened_by_peer.push_back(sid);
      ++c->events_;
    }
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                              const uint8_t* data, size_t len, void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    ++c->events_;
    auto& s = c->streams[sid];
    // Drops the bytes already read once they make up at least half the buffer, so the cost of
    // moving the rest stays in proportion to what was read. With 100 bytes held, 50 taken triggers
    // the move and 40 does not.
    if (s.in_head > 0 && s.in_head * 2 >= s.in.size()) {
      s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(s.in_head));
      s.in_head = 0;
    }
    s.in.insert(s.in.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.in_fin = true;
    return 0;
  }

  // `offset + len` is the end of the acknowledged range, which is the form OutQueue::ack() takes.
  // `events_` stays as it is, because writers are woken by checking for room instead.
  static int acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    if (auto it = c->streams.find(sid); it != c->streams.end()) it->second.out.ack(offset + len);
    return 0;
  }

  // The entry stays in the map so a reader can still take buffered bytes. An error code before the
  // stream's end reads as a reset; setting `in_fin` makes sure a waiting reader finishes either
  // way.
  static int stream_close(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t code, void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    ++c->events_;
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    if (!it->second.in_fin && code != 0) it->second.reset = true;
    it->second.in_fin = true;
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    ++c->events_;
    if (auto it = c->streams.find(sid); it != c->streams.end()) it->second.reset = true;
    return 0;
  }

  // Results that arrive while no migration is pending are ignored. An aborted validation counts as
  // failed, which lets the endpoint try its next candidate.
  static int path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path*,
                             ngtcp2_path_validation_result res, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (c->probe_ == Probe::pending)
      c->probe_ = res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS ? Probe::ok : Probe::failed;
    return 0;
  }

  // Runs within the TLS handshake, where a nonzero return aborts it. The text set here survives
  // the general handshake error that follows, because fail() keeps the first one. Without an
  // expected key, any peer key is accepted and merely recorded for remote_id().
  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<Ref*>(gnutls_session_get_ptr(session));
    Conn* c = ref->self;
    auto key = tls_peer_key(session);
    if (!key) return -1;
    if (c->expect_ && *c->expect_ != *key) {
      c->error_ = "wrong endpoint id";
      return -1;
    }
    c->remote_id_ = *key;
    return 0;
  }
};

// The ngtcp2 connection goes first because it holds the TLS session as its native handle. Either
// may be null when init() stopped early. The members the session points to, `ref_` and `tls_`, are
// destroyed after this body.
Conn::~Conn() {
  if (conn_) ngtcp2_conn_del(raw(conn_));
  if (session_) gnutls_deinit(session_);
}

std::optional<Conn::InitialInfo> Conn::parse_initial(std::span<const std::uint8_t> pkt) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return std::nullopt;
  return InitialInfo{cid_bytes(hd.dcid), cid_bytes(hd.scid), hd.version};
}

// A version ngtcp2 does not support still yields usable ids, so that result is not treated as a
// failure.
std::optional<Cid> Conn::packet_dcid(std::span<const std::uint8_t> pkt) {
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  return Cid(vc.dcid, vc.dcid + vc.dcidlen);
}

// The constructor is private, which rules out make_unique. If init() fails, the destructor cleans
// up the half-built object.
tamba::Result<std::unique_ptr<Conn>> Conn::client(Params p) {
  std::unique_ptr<Conn> c(new Conn());
  if (auto r = c->init(std::move(p), false, nullptr); !r) return std::move(r).error();
  return c;
}

tamba::Result<std::unique_ptr<Conn>> Conn::server(Params p, const InitialInfo& initial) {
  std::unique_ptr<Conn> c(new Conn());
  if (auto r = c->init(std::move(p), true, &initial); !r) return std::move(r).error();
  return c;
}

// Sets up the TLS session first, then the ngtcp2 connection, and ties them together last. `this`
// and `ref_` are handed to C code as raw pointers, so the object must keep its address.
tamba::Result<void> Conn::init(Params p, bool server, const InitialInfo* initial) {
  tls_ = std::move(p.tls);
  expect_ = p.expect;
  alpn_ = std::move(p.alpn);
  is_server_ = server;
  local_ = p.local;
  remote_ = p.remote;
  ref_ = std::make_unique<Ref>();
  ref_->ref.get_conn = &Ngtcp2::get_conn;
  ref_->ref.user_data = nullptr;
  ref_->self = this;

  // QUIC does without TLS's EndOfEarlyData message, hence the last flag.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session_, flags) != 0) return tamba::Error("TLS session");
  if (gnutls_priority_set_direct(session_, kPriority, nullptr) != 0)
    return tamba::Error("TLS priorities");
  // GnuTLS keeps a pointer to the credentials, not a copy; `tls_` holds them alive for the
  // session.
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_->credentials()) != 0)
    return tamba::Error("TLS credentials");
  // The server must ask for a certificate too, or verify() would have no client key to read.
  if (server) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session_, &Ngtcp2::verify);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()),
                       static_cast<unsigned>(alpn_.size())};
  // The server refuses a handshake without a matching protocol, while the client only offers its
  // own.
  if (gnutls_alpn_set_protocols(session_, &proto, 1, server ? GNUTLS_ALPN_MANDATORY : 0) != 0)
    return tamba::Error("TLS ALPN");
  gnutls_session_set_ptr(session_, ref_.get());
  const int cfg = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                         : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (cfg != 0) return tamba::Error("QUIC TLS setup");

  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Ngtcp2::rand;
  cb.get_new_connection_id = &Ngtcp2::new_cid;
  cb.handshake_completed = &Ngtcp2::handshake_completed;
  cb.stream_open = &Ngtcp2::stream_open;
  cb.recv_stream_data = &Ngtcp2::recv_stream_data;
  cb.acked_stream_data_offset = &Ngtcp2::acked;
  cb.stream_close = &Ngtcp2::stream_close;
  cb.stream_reset = &Ngtcp2::stream_reset;
  cb.path_validation = &Ngtcp2::path_validation;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as each later `now`, since ngtcp2 compares them.
  settings.initial_ts = p.now;
  // Ceilings for window auto-tuning. The windows start at the lower values in the transport
  // parameters below, 16 MiB for the connection and 8 MiB for a stream.
  settings.max_window = 48u << 20;
  settings.max_stream_window = 32u << 20;
  settings.handshake_timeout = 10ull * NGTCP2_SECONDS;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = kMaxPacket;
  // ngtcp2 starts every new path from the initial RTT, and a stream moving
  // from the relay stalls until the peer's own check of the new path ends,
  // which waits about that long (0.27 s at the default 333 ms, 21 ms at
  // 25 ms); a low start costs at worst a spare Initial or two on long paths.
  settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 8;
  // Streams are handed out as send and receive pairs, so one-way streams are not allowed.
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = 8u << 20;
  params.initial_max_stream_data_bidi_remote = 8u << 20;
  // Two streams with full 8 MiB windows use this up; then the peer must wait for consumed(),
  // whichever stream it wants to send on.
  params.initial_max_data = 16u << 20;
  params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
  // How many of the peer's ids this side stores. A migration needs an unused one.
  params.active_connection_id_limit = 4;

  ngtcp2_path path{};
  local_sa_.assign(reinterpret_cast<const std::uint8_t*>(local_.data()),
                   reinterpret_cast<const std::uint8_t*>(local_.data()) + local_.size());
  remote_sa_.assign(reinterpret_cast<const std::uint8_t*>(remote_.data()),
                    reinterpret_cast<const std::uint8_t*>(remote_.data()) + remote_.size());
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(local_sa_.data()),
                static_cast<ngtcp2_socklen>(local_sa_.size())};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(remote_sa_.data()),
                 static_cast<ngtcp2_socklen>(remote_sa_.size())};

  const ngtcp2_cid scid = random_cid();
  own_cids.push_back(cid_bytes(scid));
  new_cids.push_back(cid_bytes(scid));
  ngtcp2_conn* conn = nullptr;
  int rv;
  if (server) {
    // If the client's first packet went to id D and came from id S, the server addresses its
    // packets to S and reports D in its transport parameters, where the client checks it.
    params.original_dcid = cid_of(initial->dcid);
    const ngtcp2_cid dcid = cid_of(initial->scid);
    new_cids.push_back(initial->dcid);  // the client keeps it until it hears ours
    own_cids.push_back(initial->dcid);
    rv = ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, initial->version, &cb, &settings,
                                &params, nullptr, this);
  } else {
    // A placeholder until the server answers with an id of its own choice.
    const ngtcp2_cid dcid = random_cid();
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) return tamba::Error(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  conn_ = conn;
  ngtcp2_conn_set_tls_native_handle(conn, session_);
  return {};
}

// The first cause wins, so later follow-on errors do not hide it. `closed_` is never cleared
// again.
void Conn::fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
  closed_ = true;
  ++events_;
}

namespace {
// Borrows the endpoint's storage; `u` must outlive the path built from it.
ngtcp2_addr addr_of(const Udp& u) {
  return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(u.data())),
          static_cast<ngtcp2_socklen>(u.size())};
}
}  // namespace

// Asks ngtcp2 for the current path, so it follows a migration, whereas remote() keeps the address
// the connection began with.
Udp Conn::path_remote() const { return udp_of(ngtcp2_conn_get_path(raw(conn_))->remote); }

// Only a client may migrate in QUIC. On false `probe_` is unchanged and the call can be repeated;
// on true the path challenge leaves with the next flush().
bool Conn::migrate(const Udp& local, const Udp& remote, Nanos now) {
  if (closed_ || is_server_) return false;
  ngtcp2_path path{addr_of(local), addr_of(remote), nullptr};
  if (ngtcp2_conn_initiate_migration(raw(conn_), &path, now) != 0) return false;
  probe_ = Probe::pending;
  return true;
}

void Conn::recv(const Udp& local, const Udp& remote, std::span<const std::uint8_t> pkt, Nanos now) {
  if (closed_) return;
  ngtcp2_path path{addr_of(local), addr_of(remote), nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(raw(conn_), &path, &pi, pkt.data(), pkt.size(), now);
  if (rv == 0) return;
  // The peer has already closed, so no close packet is owed and `close_pending_` stays unset.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING)
    return fail("connection closed by the peer");
  auto* ccerr = reinterpret_cast<ngtcp2_connection_close_error*>(ccerr_.data());
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        ccerr, ngtcp2_conn_get_tls_alert(raw(conn_)), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(ccerr, rv, nullptr, 0);
  }
  // There is no sink here, so the prepared reason waits in `ccerr_` for the next flush().
  close_pending_ = true;
  fail(rv == NGTCP2_ERR_CRYPTO ? std::string("QUIC handshake failed")
                               : std::string("QUIC: ") + ngtcp2_strerror(rv));
}

void Conn::flush(Nanos now, const PacketSink& sink) {
  // Must come before the `closed_` check: fail() has already set that flag, and the close would
  // otherwise never leave.
  if (close_pending_ && !close_sent_) {
    // Tell the peer why, once, instead of leaving it to time out.
    close_sent_ = true;
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(
        raw(conn_), &ps.path, &pi, buf, sizeof buf,
        reinterpret_cast<ngtcp2_connection_close_error*>(ccerr_.data()), now);
    if (n > 0)
      sink(udp_of(ps.path.local), udp_of(ps.path.remote),
           std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
  if (closed_) return;
  std::uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Lasts for this call alone, so a stream held back by flow control is tried again at the next
  // flush.
  std::set<std::int64_t> blocked;
  // Only whole packets count against the budget: a packet left open by
  // WRITE_MORE keeps pointing into `buf`, so it must be closed before return.
  for (int packets = 0; packets < kFlushBudget;) {
    StreamBuf* s = nullptr;
    std::int64_t sid = -1;
    // The search restarts at the lowest stream id for each write, so lower ids go first. A stream
    // with no bytes left but an unsent FIN still counts.
    for (auto& [id, sb] : streams) {
      if (blocked.count(id)) continue;
      if (sb.out.has_unsent() || (sb.fin_queued && !sb.fin_sent)) {
        s = &sb;
        sid = id;
        break;
      }
    }
    ngtcp2_vec vec{};
    // With no stream to serve, the call still runs with id -1: it writes acknowledgements,
    // handshake data and probes, and completes a packet that earlier stream data left open.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::size_t veccnt = 0;
    if (s) {
      // The span ends at a chunk border. With 100,000 bytes queued from the start of a chunk, the
      // first span is 65,536 bytes and gets no FIN; the next holds the remaining 34,464 and does.
      const auto span = s->out.unsent();
      vec.base = const_cast<std::uint8_t*>(span.data());
      vec.len = span.size();
      veccnt = vec.len ? 1 : 0;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // FIN only with the last bytes.
      if (s->fin_queued && span.size() == s->out.unsent_len())
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_stream(raw(conn_), &ps.path, &pi, buf, sizeof buf, &datalen,
                                             flags, sid, veccnt ? &vec : nullptr, veccnt, now);
    // Comes before the result checks because ngtcp2 may have taken bytes even when it reports
    // WRITE_MORE; without this they would be offered twice. -1 means no stream frame was written,
    // while 0 can be a lone FIN.
    if (s && datalen >= 0) {
      s->out.mark_sent(static_cast<std::size_t>(datalen));
      // ngtcp2 may take only part of the span, and then the FIN was not sent and is asked for
      // again.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && !s->out.has_unsent()) s->fin_sent = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      blocked.insert(sid);
      continue;
    }
    if (n < 0) return fail(std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n)));
    // Nothing is left to send, or congestion control or pacing holds it back.
    if (n == 0) break;
    // The path is the one ngtcp2 chose for this packet; during a migration a probe can leave on
    // another path than the data.
    sink(udp_of(ps.path.local), udp_of(ps.path.remote),
         std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    ++packets;
  }
  // Lets ngtcp2 pace the next burst from this one as a whole; the resulting deadline shows up in
  // expiry().
  ngtcp2_conn_update_pkt_tx_time(raw(conn_), now);
}

Nanos Conn::expiry() const { return closed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(raw(conn_)); }

// ngtcp2 only updates its state here, so a flush() must follow to send retransmissions or probes.
// An idle timeout ends the connection without a close packet.
void Conn::on_expiry(Nanos now) {
  if (closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(raw(conn_), now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return fail("connection timed out");
  if (rv != 0) fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
}

// Does not wait for queued stream bytes: once it returns, flush() sends nothing more, so a caller
// that needs them delivered must drain first. Repeated calls do nothing.
void Conn::close(Nanos now, const PacketSink& sink) {
  if (close_sent_ || !conn_) return;
  close_sent_ = true;
  if (!closed_ && !ngtcp2_conn_is_in_closing_period(raw(conn_)) &&
      !ngtcp2_conn_is_in_draining_period(raw(conn_))) {
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const auto n =
        ngtcp2_conn_write_connection_close(raw(conn_), &ps.path, &pi, buf, sizeof buf, &ccerr, now);
    if (n > 0)
      sink(udp_of(ps.path.local), udp_of(ps.path.remote),
           std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
  fail("connection closed");
}

// Fails when the peer's stream limit is used up. The peer learns of the stream only when its first
// frame is sent.
tamba::Result<std::int64_t> Conn::open_bidi() {
  if (closed_) return tamba::Error(error_.empty() ? "connection closed" : error_);
  std::int64_t sid = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(raw(conn_), &sid, nullptr);
  if (rv != 0) return tamba::Error(std::string("QUIC stream: ") + ngtcp2_strerror(rv));
  streams.try_emplace(sid);
  return sid;
}

void Conn::consumed(std::int64_t sid, std::size_t n) {
  if (closed_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(raw(conn_), sid, n);
  // Credit is counted per stream and for the whole connection. Without this second step the
  // connection window would run dry even with each stream read to its end.
  ngtcp2_conn_extend_max_offset(raw(conn_), n);
}

void OutQueue::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // `base_` moves in whole chunks, so this is the fill of the last one. Appending 100,000 bytes
    // to an empty queue fills one chunk and puts 34,464 bytes in a second, where the next append
    // continues.
    const std::size_t used = static_cast<std::size_t>((end_ - base_) % kChunk);
    if (used == 0 && end_ - base_ == chunks_.size() * kChunk) {
      if (spare_.empty()) {
        // Left uninitialised to avoid clearing 64 KiB; unsent() never reaches past `end_`.
        chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunk));
      } else {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    const std::size_t n = std::min(bytes.size(), kChunk - used);
    std::memcpy(chunks_.back().get() + used, bytes.data(), n);
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

// With `base_` 65,536, `sent_` 70,000 and `end_` 200,000, the offset in the first chunk is 4,464
// and the span is the 61,072 bytes up to its border.
std::span<const std::uint8_t> OutQueue::unsent() const {
  if (sent_ >= end_) return {};
  const auto rel = sent_ - base_;
  const auto idx = static_cast<std::size_t>(rel / kChunk),
             at = static_cast<std::size_t>(rel % kChunk);
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - at, end_ - sent_));
  return {chunks_[idx].get() + at, n};
}

void OutQueue::ack(std::uint64_t upto) {
  // Clamped so the mark neither moves back nor passes what was appended. At 100,000 the first
  // chunk is released and the second, which ends at 131,072, stays.
  acked_ = std::max(acked_, std::min(upto, end_));
  // A chunk goes once every byte of it is acknowledged and it is full.
  while (!chunks_.empty() && base_ + kChunk <= acked_) {
    // At most 16 chunks, 1 MiB, are kept for reuse; beyond that the pop below frees the memory.
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
    base_ += kChunk;
  }
}

}  // namespace tamba::core::p2p::quic
