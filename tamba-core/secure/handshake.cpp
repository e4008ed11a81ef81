/*
 * Runs the Noise handshake from the side that speaks first, either to connect to a computer whose
 * key is known or to pair with one. An opening frame names the protocol and the mode; then
 * connecting takes two IK messages and pairing three XX messages. Both end in handshake_finish,
 * which checks the peer's identity and turns the handshake state into a SecureChannel. Each Noise
 * message changes that state, so the order of reads, writes and checks is part of the protocol.
 * The connect mode also serves to deliver a single envelope to the first address that answers.
 */
#include "tamba-core/secure/handshake.hpp"

#include <cstring>

#include <sodium.h>

#include "tamba-core/log/log.hpp"
#include "tamba-core/rt/select.hpp"
#include "tamba-core/secure/edition.hpp"
#include "tamba-crypto/pair.hpp"
#include "tamba-crypto/pake.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::core {

namespace asio = boost::asio;
using tamba::proto::Bytes;

namespace {

constexpr std::string_view kLogTarget = "tamba_core::secure";

// Replaces the first placeholder only; 6 is the length of "{name}". A pattern without one comes
// back unchanged.
std::string replace_name(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  auto at = out.find("{name}");
  if (at != std::string::npos) out.replace(at, 6, name);
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The encoded own payload: it carries the pairing token, so its bytes are
// wiped once Noise has sealed them.
struct EncodedPayload {
  explicit EncodedPayload(const HandshakePayload& payload) : bytes(tamba::proto::encode(payload)) {}
  // Not copyable, so there is one buffer to wipe and no second one left behind.
  EncodedPayload(const EncodedPayload&) = delete;
  EncodedPayload& operator=(const EncodedPayload&) = delete;
  ~EncodedPayload() { sodium_memzero(bytes.data(), bytes.size()); }
  std::vector<std::uint8_t> bytes;
};

// What `handshake_finish` needs of a pairing.
struct PairContext {
  // Both go into the short comparison code together with the peer's values. The nonce must be the
  // one that the first pairing message committed to.
  crypto::PeerKeys own_keys;
  crypto::Nonce own_nonce{};
};

// Last step of both modes, run once the Noise messages are through. `pairing` is set only when
// pairing and makes the comparison code; `expected_proof` is just carried into the outcome and not
// compared here.
HandshakeResult<HandshakeOutcome> handshake_finish(noise::HandshakeState& hs,
                                                   std::shared_ptr<FrameTransport> transport,
                                                   std::span<const std::uint8_t> peer_payload,
                                                   const std::optional<PairContext>& pairing,
                                                   std::optional<crypto::Secret32> expected_proof,
                                                   const std::optional<ComputerKey>& computer,
                                                   bool pair_mode) {
  if (!hs.remote_static()) return tamba::Error("no remote static key");
  // Taken while the handshake state still exists, before into_transport turns it into transport
  // keys.
  std::array<std::uint8_t, 32> hash = hs.handshake_hash();
  auto decoded = tamba::proto::decode_slice<HandshakePayload>(peer_payload);
  if (!decoded) return tamba::Error(decoded.error().to_string()).context("bad handshake payload");
  // The Ed25519 key is only what the payload claims, while the X25519 key is the one Noise used.
  // The binding signature has to tie them together, or a peer could name an identity that is not
  // its own.
  auto keys = crypto::peer_keys_from_slices(decoded->ed25519.span(), *hs.remote_static());
  if (!keys) return crypto::to_error(keys.error()).context("bad keys");
  if (auto bound = crypto::verify_binding(*keys, decoded->binding_sig.span()); !bound)
    return crypto::to_error(bound.error()).context("identity binding");
  // Comes after the binding check, so the key compared here is one the peer has proven. If the
  // Ed25519 key is not known beforehand, the comparison is skipped.
  if (computer && computer->ed25519 && !crypto::ct_equal(*computer->ed25519, keys->ed25519))
    return WrongComputer{pair_mode};
  std::string sas;
  if (pairing) {
    // The span below has a fixed size of 32, so a field of another length must be refused before
    // it is built.
    if (decoded->pair_nonce.size() != 32) return tamba::Error("pairing nonce missing");
    sas = crypto::pair_sas_code(pairing->own_keys, pairing->own_nonce, *keys,
                                std::span<const std::uint8_t, 32>(decoded->pair_nonce.data(), 32));
  }
  auto tk = hs.into_transport();
  if (!tk) return noise::to_error(tk.error());
  return HandshakeOutcome{SecureChannel::make(std::move(transport), std::move(*tk)),
                          *keys,
                          std::move(*decoded),
                          hash,
                          std::move(sas),
                          std::move(expected_proof)};
}

}  // namespace

// Goes out unencrypted ahead of the first Noise message: four fixed letters, the protocol number
// cut to one byte, and the mode letter, such as 'C' for connecting.
std::array<std::uint8_t, 6> opening_frame(char mode) {
  return {'Q',
          'R',
          'L',
          'T',
          static_cast<std::uint8_t>(kLinkProtocol),
          static_cast<std::uint8_t>(mode)};
}

// One of four texts, by which side is older and whether the other device's name is known. The
// older side is the one to update.
std::string version_mismatch_text(bool this_side_older,
                                  std::optional<std::string_view> other_name) {
  if (this_side_older) {
    if (other_name)
      return replace_name(
          i18n::i18n_pick("此设备上的 Ovrel 比“{name}”上的旧。请更新后再连接。",
                          "Ovrel on this device is older than on “{name}”. Update it to connect."),
          *other_name);
    return std::string(i18n::i18n_pick("此设备上的 Ovrel 版本较旧。请更新后再连接。",
                                       "Ovrel on this device is older. Update it to connect."));
  }
  if (other_name)
    return replace_name(i18n::i18n_pick("“{name}”上的 Ovrel 版本较旧。请在那台设备上更新后再连接。",
                                        "Ovrel on “{name}” is older. Update it there to connect."),
                        *other_name);
  return std::string(
      i18n::i18n_pick("另一台设备上的 Ovrel 版本较旧。请在那台设备上更新后再连接。",
                      "Ovrel on the other device is older. Update it there to connect."));
}

std::string HandshakeError::text() const {
  struct Visit {
    std::string operator()(const tamba::Error& e) const { return e.message(); }
    std::string operator()(PairRefused) const {
      return "the other device takes no more pairing attempts";
    }
    std::string operator()(PairByCodeUnknown) const {
      return "the other device hung up on pairing by code (an older version?)";
    }
    std::string operator()(PairCodeNotProven) const {
      return "the other device does not know the pairing code";
    }
    std::string operator()(OtherProtocol p) const {
      // A higher number on the other side makes this side the older one: if this side spoke 3 and
      // the peer 4, the text would ask for an update here.
      return version_mismatch_text(p.theirs > kLinkProtocol, {});
    }
    std::string operator()(WrongComputer w) const {
      return w.pairing ? "this is not the computer from the QR code"
                       : "this is not the paired computer";
    }
  };
  return std::visit(Visit{}, kind_);
}

tamba::Error HandshakeError::to_error() const {
  // An error that already is a tamba::Error is returned whole rather than rebuilt from its message
  // alone.
  if (auto* e = std::get_if<tamba::Error>(&kind_)) return *e;
  return tamba::Error(text());
}

// The key and its binding signature are overwritten from `identity` whatever the caller put there.
// Protocol, language, platform and edition are filled only where they were left unset, so a caller
// can override them.
HandshakePayload handshake_payload_fill(const crypto::DeviceIdentity& identity,
                                        HandshakePayload payload) {
  payload.ed25519 = Bytes::copy(identity.ed25519_public());
  payload.binding_sig = Bytes::copy(crypto::identity_sign_binding(identity));
  if (payload.protocol == 0) payload.protocol = kLinkProtocol;
  if (payload.lang.empty())
    payload.lang = i18n::i18n_current_lang() == i18n::Lang::en ? "en" : "zh";
  if (payload.platform.empty()) payload.platform = "linux";
  // The edition is detected for device kind 1 only; other kinds send what the caller gave, even if
  // that is empty.
  if (payload.edition.empty() && payload.device_kind == 1) payload.edition = edition_detect();
  // The typed code only feeds SPAKE2; it never leaves the device.
  std::fill(payload.pair_code.begin(), payload.pair_code.end(), '\0');
  payload.pair_code.clear();
  return payload;
}

// Three outcomes are unpacked in turn: the time limit, a read error, and the end of the stream.
// Unlike in secure_read_frame, a stream that ends here is an error, as the handshake still needs a
// message.
asio::awaitable<tamba::Result<std::vector<std::uint8_t>>> handshake_read_timeout(
    FrameTransport& transport, std::chrono::milliseconds limit) {
  auto read = co_await rt::timeout(rt::system_clock(), limit, transport.read_frame());
  if (!read) co_return tamba::Error("handshake timed out");
  FrameRead& frame = *read;
  if (!frame) co_return std::move(frame).error();
  if (!frame->has_value()) co_return tamba::Error("connection closed during handshake");
  co_return std::move(**frame);
}

asio::awaitable<HandshakeResult<HandshakeOutcome>> secure_handshake(
    std::unique_ptr<FrameTransport> owned, crypto::DeviceIdentity identity,
    HandshakePayload payload_template, HandshakeMode mode, std::optional<ComputerKey> computer,
    std::chrono::milliseconds read_limit) {
  // Shared because handshake_finish gives the channel its own hold on the transport while this
  // coroutine still has one.
  std::shared_ptr<FrameTransport> transport(std::move(owned));
  const bool pair = mode == HandshakeMode::Pair;

  // Start.
  crypto::Nonce nonce = crypto::random_bytes32();
  crypto::SecretBytes code = crypto::secret_from(payload_template.pair_code);
  // Wiped here too: moving a short string leaves its bytes behind.
  std::fill(payload_template.pair_code.begin(), payload_template.pair_code.end(), '\0');
  payload_template.pair_code.clear();
  const bool has_token = !payload_template.pair_token.empty();
  HandshakePayload own = handshake_payload_fill(identity, std::move(payload_template));
  // The handshake's own copy of the token is wiped when the last view of it
  // goes; the caller's stays the caller's.
  if (has_token) own.pair_token = Bytes::copy_secret(own.pair_token.span());
  if (pair) own.pair_nonce = Bytes::copy(nonce);
  std::optional<crypto::SpakeStart> spake;
  // A token takes precedence: when both a token and a code are given, the code is not used. With
  // neither, pairing still runs, in mode 'P' and with a bare commitment.
  if (pair && !has_token && !code.empty())
    spake.emplace(crypto::spake_start(
        std::string_view(reinterpret_cast<const char*>(code.data()), code.size()), true));
  const char mode_byte = !pair ? 'C' : (spake ? 'Q' : 'P');
  auto opening = opening_frame(mode_byte);
  if (auto w = co_await transport->write_frame(opening); !w) co_return std::move(w).error();

  if (!pair) {
    if (!computer) co_return tamba::Error("connect needs the peer key");
    // IK needs the responder's static key before the first message, which is why connecting
    // without `computer` is refused above. In return the own payload can travel encrypted in
    // message one.
    noise::HandshakeState hs({noise::Pattern::IK, true, bytes_of(kConnectPrologue),
                              identity.x25519_secret(), computer->x25519, std::nullopt});
    // The temporary lives until the end of this statement, so the encoded bytes are wiped as soon
    // as they have been sealed.
    auto m1 = hs.write_message(EncodedPayload(own).bytes);
    // Comes before the error check, so the token view is dropped whether or not sealing worked.
    own.pair_token = {};
    if (!m1) co_return noise::to_error(m1.error());
    if (auto w = co_await transport->write_frame(*m1); !w) co_return std::move(w).error();
    auto m2 = co_await handshake_read_timeout(*transport, read_limit);
    if (!m2) co_return std::move(m2).error();
    auto peer_payload = hs.read_message(*m2);
    if (!peer_payload) co_return noise::to_error(peer_payload.error());
    auto done =
        handshake_finish(hs, transport, *peer_payload, std::nullopt, std::nullopt, computer, false);
    if (!done) co_return std::move(done).error();
    // Looked at after the identity checks, so a version mismatch is reported only for a peer that
    // has proven its key. The finished channel is given up in that case.
    if (done->peer_payload.protocol != kLinkProtocol)
      co_return OtherProtocol{done->peer_payload.protocol};
    log::debug(kLogTarget, "connect handshake done",
               {{"peer", crypto::key_fingerprint_of(done->peer)}});
    co_return std::move(*done);
  }

  // XX starts without knowing the peer's key; the static keys are exchanged in messages two and
  // three.
  noise::HandshakeState hs({noise::Pattern::XX, true, bytes_of(kPairPrologue),
                            identity.x25519_secret(), std::nullopt, std::nullopt});
  PairContext ctx{crypto::identity_public_keys(identity), nonce};
  // Fixes this side's nonce before the peer's is seen, while the nonce itself follows only in
  // message three. The comparison code depends on both nonces, so neither can be picked to reach a
  // wanted code.
  crypto::Commitment commitment =
      crypto::pair_commitment(nonce, ctx.own_keys.x25519, ctx.own_keys.ed25519);
  // The first XX message is not encrypted, so it carries the commitment and a tag made with the
  // token, not the token itself. With a typed code the SPAKE2 message takes the place of the tag.
  std::vector<std::uint8_t> first(commitment.begin(), commitment.end());
  if (has_token) {
    crypto::PairTag tag = crypto::pair_tag(own.pair_token.span(), commitment);
    first.insert(first.end(), tag.begin(), tag.end());
  } else if (spake) {
    first.insert(first.end(), spake->message.begin(), spake->message.end());
  }
  auto m1 = hs.write_message(first);
  if (!m1) co_return noise::to_error(m1.error());
  if (auto w = co_await transport->write_frame(*m1); !w) co_return std::move(w).error();

  auto m2 = co_await handshake_read_timeout(*transport, read_limit);
  if (!m2) {
    // With a typed code, a time-out, a hang-up or a read error at this point is reported as the
    // peer not knowing this way of pairing.
    if (spake) co_return PairByCodeUnknown{};
    co_return std::move(m2).error();
  }
  // A refusal is a fixed byte string outside Noise, so it has to be recognised before read_message
  // treats it as a handshake message. Comparing the sizes first keeps memcmp within both buffers.
  if (m2->size() == kRefusal.size() &&
      std::memcmp(m2->data(), kRefusal.data(), kRefusal.size()) == 0)
    co_return PairRefused{};
  auto peer_payload = hs.read_message(*m2);
  if (!peer_payload) co_return noise::to_error(peer_payload.error());
  if (computer) {
    // The peer's static key is known from message two on, so the wrong computer is turned away
    // before message three sends the own payload.
    if (hs.remote_static() && !crypto::ct_equal(*hs.remote_static(), computer->x25519))
      co_return WrongComputer{true};
    // Refuse a computer with another identity key before anything of ours
    // reaches it.
    if (computer->ed25519) {
      auto peek = tamba::proto::decode_slice<HandshakePayload>(*peer_payload);
      if (!peek) co_return tamba::Error(peek.error().to_string()).context("bad handshake payload");
      if (!crypto::ct_equal(peek->ed25519.span(), *computer->ed25519))
        co_return WrongComputer{true};
    }
  }
  std::optional<crypto::Secret32> expected;
  if (spake) {
    auto peer = tamba::proto::decode_slice<HandshakePayload>(*peer_payload);
    if (!peer) co_return tamba::Error(peer.error().to_string()).context("bad handshake payload");
    auto key = crypto::spake_finish(std::move(spake->state), peer->pair_pake.span());
    if (!key) co_return PairCodeNotProven{};
    // Both proofs use the hash as it stands after message two, when the two sides hold the same
    // value. They must be computed before message three is written, since that changes the hash.
    auto proof = crypto::pair_proof(*key, true, hs.handshake_hash());
    own.pair_proof = Bytes::copy(proof.span());
    // The flag differs from that of the own proof, so a peer cannot answer by sending the same
    // proof back.
    expected = crypto::pair_proof(*key, false, hs.handshake_hash());
  }
  auto m3 = hs.write_message(EncodedPayload(own).bytes);
  own.pair_token = {};
  if (!m3) co_return noise::to_error(m3.error());
  if (auto w = co_await transport->write_frame(*m3); !w) co_return std::move(w).error();
  auto done =
      handshake_finish(hs, transport, *peer_payload, ctx, std::move(expected), computer, true);
  if (!done) co_return std::move(done).error();
  if (done->peer_payload.protocol != kLinkProtocol)
    co_return OtherProtocol{done->peer_payload.protocol};
  log::debug(kLogTarget, "pairing handshake done",
             {{"peer", crypto::key_fingerprint_of(done->peer)}});
  co_return std::move(*done);
}

// Tries the addresses in order and stops at the first finished handshake. It returns nothing: the
// caller cannot tell whether the envelope went out.
asio::awaitable<void> secure_connect_addrs(std::vector<SocketAddr> addrs,
                                           crypto::DeviceIdentity identity,
                                           HandshakePayload payload_template, ComputerKey computer,
                                           tamba::proto::v1::Envelope envelope) {
  for (const SocketAddr& addr : addrs) {
    auto transport = co_await tcp_connect_timeout(addr, std::chrono::milliseconds(1500));
    if (!transport) continue;
    // Identity and payload are copied, not moved, because the next address may need them again.
    auto done = co_await secure_handshake(std::move(*transport), identity, payload_template,
                                          HandshakeMode::Connect, computer);
    if (!done) {
      log::debug(kLogTarget, "direct send: handshake failed",
                 {{"addr", addr.to_string()}, {"error", done.error().text()}});
      continue;
    }
    SecureSender& sender = done->channel.sender;
    auto frames = secure_envelope_frames(sender, envelope, true);
    if (frames) {
      auto sent = co_await secure_send_all(sender.transport(), std::move(*frames));
      // Closes only the sending side, so the peer sees the end of the stream right after the
      // envelope.
      if (sent) (void)sender.transport().close_write();
    }
    // `done` owns the channel, so the connection stays up for these 200 ms before returning lets
    // go of it. From here on no other address is tried, even if sending failed.
    co_await rt::system_clock().sleep_for(std::chrono::milliseconds(200));
    co_return;
  }
}

}  // namespace tamba::core
