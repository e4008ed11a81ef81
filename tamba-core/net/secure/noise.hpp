// The Noise Protocol Framework (revision 34) for the two patterns the links
// use, IK and XX, with X25519, ChaCha20-Poly1305 and BLAKE2s. After the
// handshake the transport keys take explicit nonces, so the sending and the
// receiving half of a link need no shared counter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::core {
namespace secure {
namespace noise {

using Key32 = std::array<std::uint8_t, 32>;
using Hash32 = std::array<std::uint8_t, 32>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kDhLen = 32;

inline constexpr std::string_view kProtocolIK = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kProtocolXX = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

enum class NoiseError : std::uint8_t {
  Decrypt,     // a message or frame does not open
  BadMessage,  // a handshake message of the wrong length
  TooLong,     // a message over the Noise maximum
  BadDh,       // a key agreement with a low-order point
  WrongState,  // a step out of turn
};
std::string_view noise_error_text(NoiseError error) noexcept;
tamba::Error to_error(NoiseError error);

template <class T>
using NoiseResult = tamba::Result<T, NoiseError>;

// BLAKE2s-256 over the concatenation of the parts.
Hash32 blake2s(std::initializer_list<ByteSpan> parts) noexcept;
// HMAC-BLAKE2s (block length 64).
Hash32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) noexcept;
// The X25519 public key of a secret.
Key32 x25519_public(const crypto::Secret32& secret) noexcept;

// ChaCha20-Poly1305 (IETF) under one key; the 96-bit nonce is four zero
// bytes and the 64-bit counter little-endian.
class CipherKey {
 public:
  CipherKey() = default;
  explicit CipherKey(std::span<const std::uint8_t, 32> key) noexcept : key_(key) {}
  // `out` must have room for plaintext + 16 bytes.
  void seal(std::uint64_t nonce, ByteSpan ad, ByteSpan plaintext, std::uint8_t* out) const noexcept;
  // `out` must have room for ciphertext - 16 bytes; false when it does not open.
  bool open(std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext,
            std::uint8_t* out) const noexcept;
  // The same without associated data, the plaintext taken from several
  // places in order (`out` holds their total + 16 bytes), so a message need
  // not be copied together first.
  void seal_parts(std::uint64_t nonce, std::span<const ByteSpan> plaintext,
                  std::uint8_t* out) const noexcept;
  // Opens into several places in order, whose sizes add up to the
  // ciphertext's less 16; nothing is written when it does not open.
  bool open_parts(std::uint64_t nonce, ByteSpan ciphertext,
                  std::span<const std::span<std::uint8_t>> plaintext) const noexcept;
  // The two steps of opening without associated data, so the first bytes can
  // tell where the rest goes: whether the tag holds, and then plaintext
  // bytes from offset `from` of a ciphertext that passed.
  bool check(std::uint64_t nonce, ByteSpan ciphertext) const noexcept;
  void decrypt_at(std::uint64_t nonce, ByteSpan ciphertext, std::size_t from,
                  std::span<std::uint8_t> out) const noexcept;

 private:
  friend class OpenPass;
  crypto::Secret32 key_;
};

// Opens one ciphertext without associated data in a single pass: each
// stretch is authenticated and decrypted while it is in cache, so the first
// bytes can tell where the rest goes. What `next` hands out is not
// authenticated until `finish` says so; a caller keeps it aside until then.
class OpenPass {
 public:
  // `ciphertext` (at least 16 bytes) and `key` must outlive the pass.
  OpenPass(const CipherKey& key, std::uint64_t nonce, ByteSpan ciphertext) noexcept;
  ~OpenPass();
  OpenPass(const OpenPass&) = delete;
  OpenPass& operator=(const OpenPass&) = delete;

  // Plaintext bytes not handed out yet.
  std::size_t left() const noexcept { return total_ - at_; }
  // The next out.size() plaintext bytes, at most left().
  void next(std::span<std::uint8_t> out) noexcept;
  // Whether the tag holds; bytes not taken are authenticated all the same.
  bool finish() noexcept;

 private:
  void authenticate_to(std::size_t end) noexcept;

  const CipherKey& key_;
  ByteSpan ct_;
  std::size_t total_;
  std::size_t at_ = 0;      // plaintext handed out
  std::size_t polled_ = 0;  // ciphertext authenticated
  std::uint8_t npub_[12];
  alignas(16) std::uint8_t poly_[256];  // the authenticator's state
  // The key stream's first blocks: block 0 keys the authenticator, the
  // rest serve the first `head_len_` plaintext bytes.
  alignas(16) std::uint8_t head_[512];
  std::size_t head_len_ = 0;
  std::uint8_t block_[512];                          // the plaintext of a stretch cut by `next`
  std::size_t block_at_ = SIZE_MAX, block_len_ = 0;  // its place
};

// The keys of the transport phase, one per direction.
struct TransportKeys {
  CipherKey send;
  CipherKey recv;
};

enum class Pattern : std::uint8_t { IK, XX };

struct HandshakeConfig {
  Pattern pattern = Pattern::XX;
  bool initiator = true;
  std::vector<std::uint8_t> prologue;
  crypto::Secret32 static_secret;
  // IK initiator: the responder's static key, known before the handshake.
  std::optional<Key32> remote_static;
  // Fixed ephemeral secret, for reproducing published vectors only.
  std::optional<crypto::Secret32> ephemeral;
};

class HandshakeState {
 public:
  explicit HandshakeState(HandshakeConfig config);

  // Writes the next message of this side with the payload behind the tokens.
  // A failure spoils the state: its keys are wiped and every later call
  // fails, so a half-mixed hash or key is never used.
  NoiseResult<std::vector<std::uint8_t>> write_message(ByteSpan payload);
  // Reads the peer's next message and returns its payload; a failure
  // spoils the state as above.
  NoiseResult<std::vector<std::uint8_t>> read_message(ByteSpan message);

  bool finished() const noexcept;
  bool my_turn() const noexcept;
  const std::optional<Key32>& remote_static() const noexcept { return rs_; }
  const Hash32& handshake_hash() const noexcept { return h_; }
  // The transport keys, once every message has passed. They are handed
  // out once: two channels from the same keys would reuse nonces.
  NoiseResult<TransportKeys> into_transport();

 private:
  void mix_hash(ByteSpan data) noexcept;
  void mix_key(ByteSpan ikm) noexcept;
  NoiseResult<Key32> dh(const crypto::Secret32& secret, const Key32& pub) const noexcept;
  // One key-agreement token: this side's ephemeral or static key with the
  // peer's ephemeral or static key, mixed into the chaining key.
  std::optional<NoiseError> mix_dh(bool own_e, bool peer_e) noexcept;
  void encrypt_and_hash(ByteSpan plaintext, std::vector<std::uint8_t>& out);
  bool decrypt_and_hash(ByteSpan ciphertext, std::vector<std::uint8_t>& out);
  NoiseResult<std::vector<std::uint8_t>> write_step(ByteSpan payload);
  NoiseResult<std::vector<std::uint8_t>> read_step(ByteSpan message);
  void wipe_keys() noexcept;
  // Wipes the keys and marks the state unusable.
  void spoil() noexcept;

  Pattern pattern_;
  bool initiator_;
  std::size_t step_ = 0;
  bool spoiled_ = false;  // a step failed
  bool keys_taken_ = false;
  Hash32 h_{};
  crypto::Secret32 ck_;
  std::optional<CipherKey> k_;
  std::uint64_t n_ = 0;
  crypto::Secret32 s_;
  Key32 s_pub_{};
  std::optional<crypto::Secret32> e_;
  Key32 e_pub_{};
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
};

}  // namespace noise
}  // namespace secure
}  // namespace tamba::core
