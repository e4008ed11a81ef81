/*
 * Runs the initiator's side of opening a link: it writes a plain opening frame, performs a Noise
 * handshake over the same transport, and hands back an encrypted channel with the peer's checked
 * keys. secure_handshake drives this: handshake_open fills the own payload, then connect_ik or
 * pair_xx exchanges messages, and both end in handshake_close, which checks the peer's payload
 * through handshake_finish. One Opening carries the transport, payload, nonce and SPAKE2 state
 * through these steps. Secrets are wiped or dropped as soon as they have been used, so the order
 * of steps matters. Failures come back as typed HandshakeError values.
 */
#include "tamba-core/net/secure/handshake.hpp"

#include <cstring>

#include <sodium.h>

#include "tamba-core/net/secure/edition.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/select.hpp"
#include "tamba-crypto/pair.hpp"
#include "tamba-crypto/pake.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core {
namespace secure {

namespace asio = boost::asio;
using tamba::proto::Bytes;

namespace {

constexpr std::string_view kLogTarget = "tamba_core::secure";

// Replaces the first "{name}" only, where 6 is the length of that marker. The inserted name is not
// scanned again, so a device name that itself contains the marker is shown as it is.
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
  explicit EncodedPayload(const HandshakePayload& payload)
      : bytes(tamba::proto::encode_handshake_payload(payload)) {}
  // Deleting the copy operations also suppresses the implicit moves, so the encoded bytes stay in
  // the one buffer that the destructor wipes.
  EncodedPayload(const EncodedPayload&) = delete;
  EncodedPayload& operator=(const EncodedPayload&) = delete;
  // sodium_memzero is used because a plain memset on a buffer about to be freed may be optimised
  // away.
  ~EncodedPayload() { sodium_memzero(bytes.data(), bytes.size()); }
  std::vector<std::uint8_t> bytes;
};

// What `handshake_finish` needs of a pairing.
struct PairContext {
  // The keys and nonce must be the ones that went into the pairing commitment, since the code
  // shown to the user is computed from them. Whether a context is present also tells
  // handshake_close that this is a pairing.
  crypto::PeerKeys own_keys;
  crypto::Nonce own_nonce{};
};

// Turns a completed message exchange into an outcome. The channel is built last, so a peer that
// fails a check never gets one. expected_proof is not compared here; it is passed on in the
// outcome.
HandshakeResult<HandshakeOutcome> handshake_finish(noise::HandshakeState& hs,
                                                   std::shared_ptr<FrameTransport> transport,
                                                   std::span<const std::uint8_t> peer_payload,
                                                   const std::optional<PairContext>& pairing,
                                                   std::optional<crypto::Secret32> expected_proof,
                                                   const std::optional<ComputerKey>& computer,
                                                   bool pair_mode) {
  if (!hs.remote_static()) return tamba::Error("no remote static key");
  std::array<std::uint8_t, 32> hash = hs.handshake_hash();
  auto decoded = tamba::proto::decode_handshake_payload(peer_payload);
  if (!decoded) return tamba::Error(decoded.error().to_string()).context("bad handshake payload");
  // The two keys come from different places: the X25519 key was proven by Noise, while the Ed25519
  // key is so far only a claim in the payload.
  auto keys = crypto::peer_keys_from_slices(decoded->ed25519.span(), *hs.remote_static());
  if (!keys) return crypto::to_error(keys.error()).context("bad keys");
  // The signature ties the claimed Ed25519 key to the X25519 key. Without this check a peer could
  // present another device's Ed25519 key, and the comparison below would mean nothing.
  if (auto bound = crypto::verify_binding(*keys, decoded->binding_sig.span()); !bound)
    return crypto::to_error(bound.error()).context("identity binding");
  if (computer && computer->ed25519 && !crypto::ct_equal(*computer->ed25519, keys->ed25519))
    return WrongComputer{pair_mode};
  std::string sas;
  if (pairing) {
    // The length has to be checked before the fixed 32-byte span is formed below, because the span
    // constructor does not reject a shorter buffer.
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

// Mode 'C' with protocol 4 gives the bytes 'Q', 'R', 'L', 'T', 4, 'C'. The protocol has a single
// byte here, so a value above 255 would be cut off.
std::array<std::uint8_t, 6> opening_frame(char mode) {
  return {'Q',
          'R',
          'L',
          'T',
          static_cast<std::uint8_t>(kLinkProtocol),
          static_cast<std::uint8_t>(mode)};
}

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

// Visit has one overload for each alternative of Kind, so adding an error type without a text for
// it fails to compile.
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
    // This error is made only when the versions differ, so "not newer" means older. With
    // kLinkProtocol at 4, a peer at 5 yields the text that this device is older, and a peer at 3
    // the text that the other one is.
    std::string operator()(OtherProtocol p) const {
      return version_mismatch_text(p.theirs > kLinkProtocol, {});
    }
    std::string operator()(WrongComputer w) const {
      return w.pairing ? "this is not the computer from the QR code"
                       : "this is not the paired computer";
    }
  };
  return std::visit(Visit{}, kind_);
}

// A plain Error is returned unchanged; the typed kinds are reduced to their text, after which
// callers can no longer tell them apart by type.
tamba::Error HandshakeError::to_error() const {
  if (auto* e = std::get_if<tamba::Error>(&kind_)) return *e;
  return tamba::Error(text());
}

// The key and the signature are overwritten whatever the caller put there, while the other fields
// are filled only if they are still zero or empty, so a template may preset them.
HandshakePayload handshake_payload_fill(const crypto::DeviceIdentity& identity,
                                        HandshakePayload payload) {
  payload.ed25519 = Bytes::copy(identity.ed25519_public());
  payload.binding_sig = Bytes::copy(crypto::identity_sign_binding(identity));
  if (payload.protocol == 0) payload.protocol = kLinkProtocol;
  if (payload.lang.empty())
    payload.lang = i18n::i18n_current_lang() == i18n::Lang::en ? "en" : "zh";
  if (payload.platform.empty()) payload.platform = "linux";
  if (payload.edition.empty() && payload.device_kind == 1) payload.edition = edition_detect();
  // The typed code only feeds SPAKE2; it never leaves the device.
  std::fill(payload.pair_code.begin(), payload.pair_code.end(), '\0');
  payload.pair_code.clear();
  return payload;
}

// The transport is held by reference and must outlive the wait. The result has three layers,
// unpacked in order: no value from the timeout means the limit passed, then comes the read's own
// error, then an empty optional for a stream that ended. An empty frame is not an end of stream
// and is returned as an empty vector.
asio::awaitable<tamba::Result<std::vector<std::uint8_t>>> handshake_read_timeout(
    FrameTransport& transport, std::chrono::milliseconds limit) {
  auto read = co_await rt::timeout(rt::system_clock(), limit, transport.read_frame());
  if (!read) co_return tamba::Error("handshake timed out");
  FrameRead& frame = *read;
  if (!frame) co_return std::move(frame).error();
  if (!frame->has_value()) co_return tamba::Error("connection closed during handshake");
  co_return std::move(**frame);
}

namespace {

// What every handshake starts with: the own payload filled, the opening
// frame written.
struct Opening {
  // Shared because the finished channel takes its own reference while this Opening still holds
  // one.
  std::shared_ptr<FrameTransport> transport;
  HandshakePayload own;
  crypto::Nonce nonce{};
  bool has_token = false;
  std::optional<crypto::SpakeStart> spake;  // pairing by typed code
};

asio::awaitable<HandshakeResult<Opening>> handshake_open(std::shared_ptr<FrameTransport> transport,
                                                         const crypto::DeviceIdentity& identity,
                                                         HandshakePayload payload_template,
                                                         bool pair) {
  Opening o;
  o.transport = std::move(transport);
  o.nonce = crypto::random_bytes32();
  // The code must be taken out before handshake_payload_fill runs, since that empties the field.
  crypto::SecretBytes code = crypto::secret_from(payload_template.pair_code);
  // Wiped here too: moving a short string leaves its bytes behind.
  std::fill(payload_template.pair_code.begin(), payload_template.pair_code.end(), '\0');
  payload_template.pair_code.clear();
  o.has_token = !payload_template.pair_token.empty();
  o.own = handshake_payload_fill(identity, std::move(payload_template));
  // The handshake's own copy of the token is wiped when the last view of it
  // goes; the caller's stays the caller's.
  if (o.has_token) o.own.pair_token = Bytes::copy_secret(o.own.pair_token.span());
  // The nonce goes into the payload for pairing only. pair_xx first sends a commitment to it and
  // reveals the nonce itself in the third message.
  if (pair) o.own.pair_nonce = Bytes::copy(o.nonce);
  // A token takes precedence over a typed code: with both present no SPAKE2 state is made and the
  // mode byte is 'P'.
  if (pair && !o.has_token && !code.empty())
    o.spake.emplace(crypto::spake_start(
        std::string_view(reinterpret_cast<const char*>(code.data()), code.size()), true));
  // 'C' connects, 'Q' pairs by typed code, and 'P' covers pairing with a token as well as with
  // neither.
  const char mode_byte = !pair ? 'C' : (o.spake ? 'Q' : 'P');
  auto opening = opening_frame(mode_byte);
  if (auto w = co_await o.transport->write_frame(opening); !w) co_return std::move(w).error();
  co_return std::move(o);
}

// The peer's payload checked and the channel made; refused when the peer
// speaks another link protocol.
HandshakeResult<HandshakeOutcome> handshake_close(noise::HandshakeState& hs, Opening& o,
                                                  std::span<const std::uint8_t> peer_payload,
                                                  const std::optional<PairContext>& pairing,
                                                  std::optional<crypto::Secret32> expected_proof,
                                                  const std::optional<ComputerKey>& computer,
                                                  std::string_view what) {
  auto done = handshake_finish(hs, o.transport, peer_payload, pairing, std::move(expected_proof),
                               computer, pairing.has_value());
  if (!done) return std::move(done).error();
  // Compared only after handshake_finish, so the version comes from a peer whose keys have been
  // checked, and a wrong computer is reported as such even if its version differs too. On a
  // mismatch the new channel is dropped with the outcome.
  if (done->peer_payload.protocol != kLinkProtocol)
    return OtherProtocol{done->peer_payload.protocol};
  log::debug(kLogTarget, what, {{"peer", crypto::key_fingerprint_of(done->peer)}});
  return std::move(*done);
}

// Connect: Noise IK to a computer whose key this device holds.
asio::awaitable<HandshakeResult<HandshakeOutcome>> connect_ik(
    Opening o, const crypto::DeviceIdentity& identity, const ComputerKey& computer,
    std::chrono::milliseconds read_limit) {
  // Noise mixes the prologue into the handshake hash, so messages made for connecting do not
  // verify in a pairing handshake. IK encrypts the first payload to the computer's known key,
  // which lets the full own payload go out at once.
  noise::HandshakeState hs({noise::Pattern::IK, true, bytes_of(kConnectPrologue),
                            crypto::identity_x25519_secret(identity), computer.x25519,
                            std::nullopt});
  // The temporary lives until the end of this statement, so the encoded payload is wiped as soon
  // as the message has been written. The token is then dropped before the error check, on success
  // and failure alike.
  auto m1 = hs.write_message(EncodedPayload(o.own).bytes);
  o.own.pair_token = {};
  if (!m1) co_return noise::to_error(m1.error());
  if (auto w = co_await o.transport->write_frame(*m1); !w) co_return std::move(w).error();
  auto m2 = co_await handshake_read_timeout(*o.transport, read_limit);
  if (!m2) co_return std::move(m2).error();
  auto peer_payload = hs.read_message(*m2);
  if (!peer_payload) co_return noise::to_error(peer_payload.error());
  co_return handshake_close(hs, o, *peer_payload, std::nullopt, std::nullopt, computer,
                            "connect handshake done");
}

// Before anything of ours reaches it, a computer other than the one the
// pairing address named is refused.
HandshakeResult<bool> pair_check_computer(const noise::HandshakeState& hs,
                                          std::span<const std::uint8_t> peer_payload,
                                          const ComputerKey& computer) {
  // In XX the computer's static key arrives with the second message, so this is the first moment
  // it can be compared.
  if (hs.remote_static() && !crypto::ct_equal(*hs.remote_static(), computer.x25519))
    return WrongComputer{true};
  // The payload is decoded here only for this early comparison. The binding signature is verified
  // later, in handshake_finish, which decodes it again.
  if (computer.ed25519) {
    auto peek = tamba::proto::decode_handshake_payload(peer_payload);
    if (!peek) return tamba::Error(peek.error().to_string()).context("bad handshake payload");
    if (!crypto::ct_equal(peek->ed25519.span(), *computer.ed25519)) return WrongComputer{true};
  }
  return true;
}

// Pairing by typed code: the SPAKE2 key proves both sides know the code.
// Returns the proof the computer must send back.
HandshakeResult<crypto::Secret32> pair_code_proof(Opening& o, const noise::HandshakeState& hs,
                                                  std::span<const std::uint8_t> peer_payload) {
  auto peer = tamba::proto::decode_handshake_payload(peer_payload);
  if (!peer) return tamba::Error(peer.error().to_string()).context("bad handshake payload");
  // The SPAKE2 state is moved out and can be used once. The optional itself stays engaged, so it
  // still marks this as a pairing by code.
  auto key = crypto::spake_finish(std::move(o.spake->state), peer->pair_pake.span());
  if (!key) return PairCodeNotProven{};
  // The flag separates the two directions: true makes this side's proof, false the one expected
  // back, so echoing the received proof does not satisfy the expectation.
  auto proof = crypto::pair_proof(*key, true, hs.handshake_hash());
  o.own.pair_proof = Bytes::copy(proof.span());
  return crypto::pair_proof(*key, false, hs.handshake_hash());
}

// Pairing: Noise XX with a commitment, followed by the token's tag, the
// SPAKE2 message, or nothing.
asio::awaitable<HandshakeResult<HandshakeOutcome>> pair_xx(
    Opening o, const crypto::DeviceIdentity& identity, const std::optional<ComputerKey>& computer,
    std::chrono::milliseconds read_limit) {
  noise::HandshakeState hs({noise::Pattern::XX, true, bytes_of(kPairPrologue),
                            crypto::identity_x25519_secret(identity), std::nullopt, std::nullopt});
  PairContext ctx{crypto::identity_public_keys(identity), o.nonce};
  // Committing before the computer's nonce is known fixes this side's nonce, so neither side can
  // pick its nonce to steer the resulting code.
  crypto::Commitment commitment =
      crypto::pair_commitment(o.nonce, ctx.own_keys.x25519, ctx.own_keys.ed25519);
  std::vector<std::uint8_t> first(commitment.begin(), commitment.end());
  // The first XX message has no encryption yet, so the token itself stays out of it: only a tag
  // computed from it over the commitment is sent. The token follows inside the encrypted third
  // message.
  if (o.has_token) {
    crypto::PairTag tag = crypto::pair_tag(o.own.pair_token.span(), commitment);
    first.insert(first.end(), tag.begin(), tag.end());
  } else if (o.spake) {
    first.insert(first.end(), o.spake->message.begin(), o.spake->message.end());
  }
  auto m1 = hs.write_message(first);
  if (!m1) co_return noise::to_error(m1.error());
  if (auto w = co_await o.transport->write_frame(*m1); !w) co_return std::move(w).error();

  auto m2 = co_await handshake_read_timeout(*o.transport, read_limit);
  // When pairing by code, every failed read, a timeout included, is reported as the peer not
  // knowing this mode.
  if (!m2) {
    if (o.spake) co_return PairByCodeUnknown{};
    co_return std::move(m2).error();
  }
  // A refusal is a bare frame outside Noise, so it is recognised before read_message would reject
  // it. The size test comes first so that memcmp stays within the frame; a genuine second XX
  // message is far longer than these 7 bytes.
  if (m2->size() == kRefusal.size() &&
      std::memcmp(m2->data(), kRefusal.data(), kRefusal.size()) == 0)
    co_return PairRefused{};
  auto peer_payload = hs.read_message(*m2);
  if (!peer_payload) co_return noise::to_error(peer_payload.error());
  // This has to come before the third message, which carries the token and the own identity.
  if (computer) {
    if (auto ok = pair_check_computer(hs, *peer_payload, *computer); !ok)
      co_return std::move(ok).error();
  }
  std::optional<crypto::Secret32> expected;
  if (o.spake) {
    auto proof = pair_code_proof(o, hs, *peer_payload);
    if (!proof) co_return std::move(proof).error();
    expected = std::move(*proof);
  }
  auto m3 = hs.write_message(EncodedPayload(o.own).bytes);
  o.own.pair_token = {};
  if (!m3) co_return noise::to_error(m3.error());
  if (auto w = co_await o.transport->write_frame(*m3); !w) co_return std::move(w).error();
  co_return handshake_close(hs, o, *peer_payload, ctx, std::move(expected), computer,
                            "pairing handshake done");
}

}  // namespace

// The identity is taken by value so that it lives in this coroutine's frame; the helpers borrow it
// by reference across their suspensions.
asio::awaitable<HandshakeResult<HandshakeOutcome>> secure_handshake(
    std::unique_ptr<FrameTransport> owned, crypto::DeviceIdentity identity,
    HandshakePayload payload_template, HandshakeMode mode, std::optional<ComputerKey> computer,
    std::chrono::milliseconds read_limit) {
  const bool pair = mode == HandshakeMode::Pair;
  auto opened = co_await handshake_open(std::shared_ptr<FrameTransport>(std::move(owned)), identity,
                                        std::move(payload_template), pair);
  if (!opened) co_return std::move(opened).error();
  // Guards the dereference of computer on the connect path; pairing passes the optional on and may
  // go without it.
  if (!pair && !computer) co_return tamba::Error("connect needs the peer key");
  if (!pair) co_return co_await connect_ik(std::move(*opened), identity, *computer, read_limit);
  co_return co_await pair_xx(std::move(*opened), identity, computer, read_limit);
}

asio::awaitable<void> secure_connect_addrs(std::vector<SocketAddr> addrs,
                                           crypto::DeviceIdentity identity,
                                           HandshakePayload payload_template, ComputerKey computer,
                                           tamba::proto::v1::Envelope envelope) {
  for (const SocketAddr& addr : addrs) {
    // Addresses are tried one after another, so three that do not answer cost up to 4.5 seconds
    // before the loop ends.
    auto transport = co_await tcp_connect_timeout(addr, std::chrono::milliseconds(1500));
    if (!transport) continue;
    // The identity and the template are copied for each attempt, because the handshake consumes
    // its arguments and the next address needs them again.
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
      if (sent) (void)sender.transport().close_write();
    }
    // Keeps the channel, and with it the transport, alive for a moment after sending, before
    // leaving the scope releases them.
    co_await rt::system_clock().sleep_for(std::chrono::milliseconds(200));
    // Stops after the first completed handshake even if building or sending the frames failed, so
    // the envelope is never sent over a second address.
    co_return;
  }
}

}  // namespace secure
}  // namespace tamba::core
