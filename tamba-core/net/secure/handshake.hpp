// Opening a link: the opening frame that says what this device wants, then
// the Noise handshake that authenticates both devices: IK to connect to a
// known computer, XX to pair with a new one (with a pairing token, a typed
// code through SPAKE2, or neither). This device is always the initiator.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/net/secure/channel.hpp"
#include "tamba-core/net/secure/codes.hpp"
#include "tamba-core/net/secure/frames.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-crypto/secret.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core {
namespace secure {

inline constexpr std::uint32_t kLinkProtocol = 4;
inline constexpr std::string_view kConnectPrologue = "quorlet/connect/v1";
inline constexpr std::string_view kPairPrologue = "quorlet/pair/v1";
inline constexpr std::string_view kRefusal = "QRLT-NO";
inline constexpr std::chrono::seconds kHandshakeReadLimit{10};

enum class HandshakeMode : std::uint8_t { Connect, Pair };

// "QRLT", the version, and 'C', 'P' or 'Q'.
std::array<std::uint8_t, 6> opening_frame(char mode);

// The computer this device means to reach.
struct ComputerKey {
  crypto::PublicKey x25519{};
  // When known (stored keys, pairing address), the Ed25519 key it must
  // present in its handshake payload.
  std::optional<crypto::PublicKey> ed25519;
};

// Errors callers tell apart by type.
struct PairRefused {};
struct PairByCodeUnknown {};
struct PairCodeNotProven {};
struct OtherProtocol {
  std::uint32_t theirs = 0;
};
// The computer's keys are not those it was expected to have.
struct WrongComputer {
  bool pairing = false;
};

class HandshakeError {
 public:
  using Kind = std::variant<tamba::Error, PairRefused, PairByCodeUnknown, PairCodeNotProven,
                            OtherProtocol, WrongComputer>;
  HandshakeError(tamba::Error error) : kind_(std::move(error)) {}
  HandshakeError(PairRefused e) : kind_(e) {}
  HandshakeError(PairByCodeUnknown e) : kind_(e) {}
  HandshakeError(PairCodeNotProven e) : kind_(e) {}
  HandshakeError(OtherProtocol e) : kind_(e) {}
  HandshakeError(WrongComputer e) : kind_(e) {}

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&kind_);
  }
  const Kind& kind() const noexcept { return kind_; }
  // The display text, in the current language where it has two.
  std::string text() const;
  tamba::Error to_error() const;

 private:
  Kind kind_;
};

using HandshakePayload = tamba::proto::v1::HandshakePayload;

struct HandshakeOutcome {
  SecureChannel channel;
  crypto::PeerKeys peer;
  HandshakePayload peer_payload;
  std::array<std::uint8_t, 32> handshake_hash{};
  std::string sas;                                 // pairing only
  std::optional<crypto::Secret32> expected_proof;  // pairing by code only
};

// A result whose error side takes any of the handshake's error types.
template <class T>
class [[nodiscard]] HandshakeResult : public tamba::Result<T, HandshakeError> {
  using Base = tamba::Result<T, HandshakeError>;

 public:
  HandshakeResult(T value) : Base(std::move(value)) {}
  // clang-format off
  template <class E>
    requires(std::constructible_from<HandshakeError, E> && !std::same_as<std::decay_t<E>, T>)
  HandshakeResult(E&& error) : Base(HandshakeError(std::forward<E>(error))) {}
  // clang-format on
};

// Completes the own payload: keys, binding signature, protocol, language,
// platform, edition; the typed code is always emptied.
HandshakePayload handshake_payload_fill(const crypto::DeviceIdentity& identity,
                                        HandshakePayload payload);

// "Ovrel on this device is older. ..." and its three siblings.
std::string version_mismatch_text(bool this_side_older, std::optional<std::string_view> other_name);

// The next frame within the limit: "handshake timed out", or "connection
// closed during handshake" when the stream ends first.
boost::asio::awaitable<tamba::Result<std::vector<std::uint8_t>>> handshake_read_timeout(
    FrameTransport& transport, std::chrono::milliseconds limit = kHandshakeReadLimit);

// Runs the opening and the handshake over a fresh transport. `computer` is
// required to connect; to pair it is the key from a pairing address, to be
// checked. `read_limit` bounds the wait for each answer.
boost::asio::awaitable<HandshakeResult<HandshakeOutcome>> secure_handshake(
    std::unique_ptr<FrameTransport> transport, crypto::DeviceIdentity identity,
    HandshakePayload payload_template, HandshakeMode mode, std::optional<ComputerKey> computer,
    std::chrono::milliseconds read_limit = kHandshakeReadLimit);

// Sends one Envelope to a computer over the first of its direct addresses
// that connects and completes the connect handshake; gives up quietly.
boost::asio::awaitable<void> secure_connect_addrs(std::vector<SocketAddr> addrs,
                                                  crypto::DeviceIdentity identity,
                                                  HandshakePayload payload_template,
                                                  ComputerKey computer,
                                                  tamba::proto::v1::Envelope envelope);

}  // namespace secure
}  // namespace tamba::core
