/*
 * Runs a two- or three-message Noise handshake and seals or opens transport messages under the two
 * keys it yields. A handshake state walks a table of tokens for each message; key-agreement tokens
 * feed the chaining key, and what goes on the wire is also hashed into a running transcript, which
 * serves as associated data for the next encryption. Both sides must perform the same mixes in the
 * same order, or the next decryption fails. Once the last message has passed, the chaining key is
 * split into one key per direction. Bulk messages without associated data take a hand-built
 * ChaCha20-Poly1305 path with the same output format as libsodium's.
 */
#include "tamba-core/net/secure/noise.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <sodium.h>

#include "tamba-crypto/primitives.hpp"

namespace tamba::core {
namespace secure {
namespace noise {

namespace {

// BLAKE2s input blocks, which set the HMAC padding, and ChaCha20 key-stream blocks are both 64
// bytes, so one constant serves both.
constexpr std::size_t kBlockLen = 64;

// The fetch runs once, in the initialiser of a function-local static, and the result is kept for
// the life of the process. Later calls only read the pointer, so concurrent callers need no lock.
const EVP_MD* blake2s_md() noexcept {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) crypto::panic("BLAKE2s is not available");
    return m;
  }();
  return md;
}

// One token of a handshake pattern.
enum class Tok : std::uint8_t { E, S, EE, ES, SE, SS };

// Messages alternate, the initiator sends the first.
constexpr std::array<Tok, 4> kIK1 = {Tok::E, Tok::ES, Tok::S, Tok::SS};
constexpr std::array<Tok, 3> kIK2 = {Tok::E, Tok::EE, Tok::SE};
// No key exists yet at this point, so the payload of the first XX message travels in the clear,
// though it is still hashed.
constexpr std::array<Tok, 1> kXX1 = {Tok::E};
// The S after EE is sent encrypted, because EE has already produced a key.
constexpr std::array<Tok, 4> kXX2 = {Tok::E, Tok::EE, Tok::S, Tok::ES};
constexpr std::array<Tok, 2> kXX3 = {Tok::S, Tok::SE};

// The spans point at namespace-scope arrays and so stay valid. The step is not range-checked here:
// write_step and read_step call this only after making sure that the handshake is unfinished.
std::span<const Tok> tokens_of(Pattern pattern, std::size_t step) {
  if (pattern == Pattern::IK)
    return step == 0 ? std::span<const Tok>(kIK1) : std::span<const Tok>(kIK2);
  if (step == 0) return kXX1;
  if (step == 1) return kXX2;
  return kXX3;
}

// For a key-agreement token, whether this side uses its ephemeral key and
// whether it uses the peer's ephemeral key. The token's first letter is the
// initiator's key, the second the responder's.
struct DhKeys {
  bool own_e;
  bool peer_e;
};
// Both sides must arrive at the same pair of keys. For ES the initiator gets {true, false}, its
// ephemeral with the peer's static key, and the responder gets {false, true}, its static with the
// peer's ephemeral key.
DhKeys dh_keys(Tok t, bool initiator) {
  bool first_e = t == Tok::EE || t == Tok::ES;
  bool second_e = t == Tok::EE || t == Tok::SE;
  return initiator ? DhKeys{first_e, second_e} : DhKeys{second_e, first_e};
}

// Must agree with tokens_of, which gives its last table for any higher step.
std::size_t message_count(Pattern pattern) { return pattern == Pattern::IK ? 2 : 3; }

// Bytes 0 to 3 stay zero and the counter follows, lowest byte first: n = 258 gives out[4] = 2,
// out[5] = 1 and zeros after that.
void nonce_bytes(std::uint64_t n, std::uint8_t out[12]) noexcept {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// HKDF of the framework: two 32-byte outputs keyed by the chaining key.
void hkdf2(const crypto::Secret32& ck, ByteSpan ikm, crypto::Secret32& out1,
           crypto::Secret32& out2) {
  // The first HMAC condenses the input into a temporary key; the outputs are then HMACs of the
  // byte 1, and of the first output followed by the byte 2. Both ends need exactly this chaining
  // to derive equal keys.
  Hash32 temp = hmac_blake2s(ck.span(), {ikm});
  const std::uint8_t one = 1;
  Hash32 a = hmac_blake2s(temp, {ByteSpan(&one, 1)});
  const std::uint8_t two = 2;
  Hash32 b = hmac_blake2s(temp, {a, ByteSpan(&two, 1)});
  out1 = crypto::Secret32(std::span<const std::uint8_t, 32>(a));
  out2 = crypto::Secret32(std::span<const std::uint8_t, 32>(b));
  sodium_memzero(temp.data(), temp.size());
  sodium_memzero(a.data(), a.size());
  sodium_memzero(b.data(), b.size());
}

}  // namespace

std::string_view noise_error_text(NoiseError error) noexcept {
  switch (error) {
    case NoiseError::Decrypt:
      return "decryption failed";
    case NoiseError::BadMessage:
      return "malformed handshake message";
    case NoiseError::TooLong:
      return "message too long";
    case NoiseError::BadDh:
      return "bad key agreement";
    case NoiseError::WrongState:
      return "handshake step out of turn";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new enumerator is left out.
  return "noise error";
}

tamba::Error to_error(NoiseError error) {
  return tamba::Error(std::string(noise_error_text(error)));
}

// Parts are joined without separators or lengths, so {"ab", "c"} and {"a", "bc"} hash alike.
// Callers that need the boundaries to count must fix the part lengths themselves.
Hash32 blake2s(std::initializer_list<ByteSpan> parts) noexcept {
  Hash32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) != 1)
    crypto::panic("BLAKE2s init failed");
  for (ByteSpan p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1)
      crypto::panic("BLAKE2s update failed");
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != 32)
    crypto::panic("BLAKE2s final failed");
  EVP_MD_CTX_free(ctx);
  return out;
}

// A key longer than one block is replaced by its hash, and a shorter one is padded with zeros. The
// inner hash covers ipad and the parts, the outer one opad and the inner hash.
Hash32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) noexcept {
  std::array<std::uint8_t, kBlockLen> block{};
  if (key.size() > kBlockLen) {
    Hash32 k = blake2s({key});
    std::memcpy(block.data(), k.data(), k.size());
    sodium_memzero(k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlockLen> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) != 1)
    crypto::panic("BLAKE2s init failed");
  EVP_DigestUpdate(ctx, ipad.data(), ipad.size());
  for (ByteSpan p : parts) {
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  Hash32 inner{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, inner.data(), &len) != 1) crypto::panic("BLAKE2s final failed");
  EVP_MD_CTX_free(ctx);
  Hash32 out = blake2s({opad, inner});
  // These buffers hold the key, or values from which it follows, so they are cleared before the
  // stack is reused.
  sodium_memzero(block.data(), block.size());
  sodium_memzero(ipad.data(), ipad.size());
  sodium_memzero(opad.data(), opad.size());
  sodium_memzero(inner.data(), inner.size());
  return out;
}

Key32 x25519_public(const crypto::Secret32& secret) noexcept {
  crypto::sodium_ready();
  Key32 pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

// Writes the ciphertext with the tag right behind it. A nonce must not be used twice under one
// key, since both messages would then share a key stream.
void CipherKey::seal(std::uint64_t nonce, ByteSpan ad, ByteSpan plaintext,
                     std::uint8_t* out) const noexcept {
  std::uint8_t npub[12];
  nonce_bytes(nonce, npub);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, npub, key_.data());
}

namespace {

// Stretches of this size are authenticated and en- or decrypted one after
// the other, so the bytes are read from cache the second time.
constexpr std::size_t kPassChunk = 4096;
// libsodium's ChaCha20 runs eight blocks at a time at full speed and four
// at a time at about the cost of eight; blocks left over go one at a time,
// each at about six times the cost per byte. Calls are cut to match.
constexpr std::size_t kWide = 8 * kBlockLen;
constexpr std::size_t kHalf = 4 * kBlockLen;

void xor_bytes(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* stream,
               std::size_t n) noexcept {
  std::size_t i = 0;
  // Eight bytes at a time through memcpy, which allows unaligned pointers. Each word is loaded
  // before it is stored, so `out` may equal `in`.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, stream + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ stream[i];
}

// `n` bytes from key-stream block `block` on: whole runs of eight blocks
// straight, and a rest of more than one block as four or eight aside.
void xor_stream(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::uint8_t* npub,
                std::size_t block, const crypto::Secret32& key) noexcept {
  // With n = 700, 512 bytes go straight and the remaining 188 are padded to 256 aside; with n =
  // 530 the rest is only 18 bytes, so a single call handles it all.
  const std::size_t wide = n - n % kWide;
  const std::size_t rest = n - wide;
  const auto ic = [](std::size_t b) { return static_cast<std::uint32_t>(b); };
  if (rest <= kBlockLen) {
    if (n > 0) crypto_stream_chacha20_ietf_xor_ic(out, in, n, npub, ic(block), key.data());
    return;
  }
  if (wide > 0) crypto_stream_chacha20_ietf_xor_ic(out, in, wide, npub, ic(block), key.data());
  const std::size_t padded = rest <= kHalf ? kHalf : kWide;
  std::uint8_t aside[kWide];
  std::memcpy(aside, in + wide, rest);
  // The padding only rounds the call up to four or eight blocks; its output is dropped, as just
  // `rest` bytes are copied back.
  std::memset(aside + rest, 0, padded - rest);
  crypto_stream_chacha20_ietf_xor_ic(aside, aside, padded, npub, ic(block + wide / kBlockLen),
                                     key.data());
  std::memcpy(out + wide, aside, rest);
  sodium_memzero(aside, padded);
}

// The first blocks of a message's key stream, taken in one call: block 0
// keys the authenticator (the IETF construction without associated data),
// the blocks after it serve the message's first bytes, so a short message
// needs no other call and a long one no block on its own.
struct Head {
  alignas(16) std::uint8_t stream[kWide];
  std::size_t len;  // message bytes it serves, from the start

  Head(const std::uint8_t* npub, const crypto::Secret32& key, std::size_t total) noexcept {
    // A total of 100 needs 164 bytes of stream, so four blocks do and len is 100. A total of 1000
    // takes eight blocks and len is 448, which is seven whole blocks, so what follows starts on a
    // block boundary.
    const std::size_t n = total + kBlockLen <= kHalf ? kHalf : kWide;
    crypto_stream_chacha20_ietf(stream, n, npub, key.data());
    len = std::min(total, n - kBlockLen);
  }
  ~Head() { sodium_memzero(stream, sizeof stream); }
  Head(const Head&) = delete;
  Head& operator=(const Head&) = delete;

  const std::uint8_t* poly_key() const noexcept { return stream; }
  // Message bytes [from, from + n), all within `len`.
  void apply(std::uint8_t* out, const std::uint8_t* in, std::size_t from,
             std::size_t n) const noexcept {
    // Skips block 0, whose bytes key the authenticator and must not also encrypt data.
    xor_bytes(out, in, stream + kBlockLen + from, n);
  }
};

// The tag once `len` bytes of ciphertext went through the authenticator.
void poly_finish(crypto_onetimeauth_poly1305_state* st, std::uint64_t len,
                 std::uint8_t tag[kTagLen]) noexcept {
  static const std::uint8_t zeros[16] = {};
  // Pads the ciphertext with zeros to a multiple of 16: for len = 20 this adds 12 bytes, for len =
  // 32 none.
  crypto_onetimeauth_poly1305_update(st, zeros, (0x10 - len) & 0xf);
  // The first eight bytes are the length of the associated data and stay zero; the ciphertext
  // length goes into the last eight, little-endian.
  std::uint8_t lengths[16] = {};
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  crypto_onetimeauth_poly1305_update(st, lengths, sizeof lengths);
  crypto_onetimeauth_poly1305_final(st, tag);
}

// Counts the bytes fed in, because the tag also covers their length. The ciphertext may arrive in
// pieces of any size, but in order, and `final` is called once, after the last of them.
class AeadTag {
 public:
  explicit AeadTag(const std::uint8_t* poly_key) noexcept {
    crypto_onetimeauth_poly1305_init(&st_, poly_key);
  }
  ~AeadTag() { sodium_memzero(&st_, sizeof st_); }
  AeadTag(const AeadTag&) = delete;
  AeadTag& operator=(const AeadTag&) = delete;

  void update(const std::uint8_t* ciphertext, std::size_t n) noexcept {
    crypto_onetimeauth_poly1305_update(&st_, ciphertext, n);
    len_ += n;
  }
  void final(std::uint8_t tag[kTagLen]) noexcept { poly_finish(&st_, len_, tag); }

 private:
  crypto_onetimeauth_poly1305_state st_;
  std::uint64_t len_ = 0;
};

// Whether the tag of `ciphertext` (without associated data) holds.
bool tag_holds(const std::uint8_t* poly_key, ByteSpan ciphertext) noexcept {
  // Needs at least 16 bytes of input, or this subtraction wraps; `open` and `check` both test that
  // first.
  const std::size_t total = ciphertext.size() - kTagLen;
  AeadTag t(poly_key);
  t.update(ciphertext.data(), total);
  std::uint8_t tag[kTagLen];
  t.final(tag);
  // Compares in constant time, so the timing does not tell how many bytes of a forged tag were
  // right.
  const bool holds = crypto_verify_16(tag, ciphertext.data() + total) == 0;
  sodium_memzero(tag, sizeof tag);
  return holds;
}

}  // namespace

bool CipherKey::open(std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext,
                     std::uint8_t* out) const noexcept {
  if (ciphertext.size() < kTagLen) return false;
  std::uint8_t npub[12];
  nonce_bytes(nonce, npub);
  // The hand-built path below leaves associated data out of the tag, so a message that has any
  // goes to libsodium whole.
  if (!ad.empty()) {
    unsigned long long mlen = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, &mlen, nullptr, ciphertext.data(),
                                                     ciphertext.size(), ad.data(), ad.size(), npub,
                                                     key_.data()) == 0;
  }
  const std::size_t total = ciphertext.size() - kTagLen;
  const Head head(npub, key_, total);
  // The tag is verified over the whole ciphertext before anything is written to `out`, so opening
  // in place does not overwrite bytes that are still to be authenticated.
  if (!tag_holds(head.poly_key(), ciphertext)) {
    // As libsodium leaves it: nothing of a forged message stays readable.
    if (total > 0) std::memset(out, 0, total);
    return false;
  }
  head.apply(out, ciphertext.data(), 0, head.len);
  // Does nothing when the head served the whole message. Otherwise head.len is 448 and the stream
  // goes on at block 1 + 448 / 64 = 8, the first one the head did not produce.
  xor_stream(out + head.len, ciphertext.data() + head.len, total - head.len, npub,
             1 + head.len / kBlockLen, key_);
  return true;
}

void CipherKey::seal_parts(std::uint64_t nonce, std::span<const ByteSpan> plaintext,
                           std::uint8_t* out) const noexcept {
  // The total must be known up front, as it decides how many blocks the head takes. Parts of 5 and
  // 1000 bytes make 1005: the head seals 448, a straight run 512, and the last 45 go through
  // `carry`.
  std::size_t total = 0;
  for (ByteSpan part : plaintext) total += part.size();
  std::uint8_t npub[12];
  nonce_bytes(nonce, npub);
  const Head head(npub, key_, total);
  AeadTag tag(head.poly_key());
  // The first bytes are gathered where they go and sealed there; a part may
  // lie there already (sealed in place).
  std::size_t part = 0, in_part = 0, done = 0;
  while (done < head.len) {
    const ByteSpan p = plaintext[part];
    const std::size_t n = std::min(p.size() - in_part, head.len - done);
    if (n > 0 && p.data() + in_part != out + done) std::memmove(out + done, p.data() + in_part, n);
    done += n;
    in_part += n;
    // Also steps over empty parts, for which n is 0.
    if (in_part == p.size()) {
      ++part;
      in_part = 0;
    }
  }
  head.apply(out, out, 0, done);
  // The tag covers ciphertext, so this has to come after the head's key stream was applied.
  tag.update(out, done);
  // Then runs of eight blocks straight from each part, what lies between
  // gathered into eight blocks first. Each stretch is authenticated right
  // after it is sealed, while in cache.
  std::uint8_t carry[kWide];
  std::size_t carried = 0;
  // `done` must be a multiple of 64 on entry, as the block number is taken from it. Callers pass
  // multiples of 512 bytes, except for the very last call, and kPassChunk is itself a multiple of
  // 64.
  auto flush = [&](const std::uint8_t* from, std::size_t n) {
    while (n > 0) {
      const std::size_t m = std::min(n, kPassChunk);
      xor_stream(out + done, from, m, npub, 1 + done / kBlockLen, key_);
      tag.update(out + done, m);
      done += m;
      from += m;
      n -= m;
    }
  };
  for (; part < plaintext.size(); ++part, in_part = 0) {
    const std::uint8_t* at = plaintext[part].data() + in_part;
    std::size_t left = plaintext[part].size() - in_part;
    while (left > 0) {
      // Straight runs are allowed only while `carry` is empty; otherwise bytes of an earlier part
      // would be sealed after those of a later one.
      if (carried == 0 && left >= kWide) {
        const std::size_t n = left - left % kWide;
        flush(at, n);
        at += n;
        left -= n;
        continue;
      }
      const std::size_t n = std::min(left, kWide - carried);
      std::memcpy(carry + carried, at, n);
      carried += n;
      at += n;
      left -= n;
      if (carried == kWide) {
        flush(carry, kWide);
        carried = 0;
      }
    }
  }
  // The last stretch may be of any length, since nothing but the tag comes after it.
  if (carried > 0) flush(carry, carried);
  sodium_memzero(carry, sizeof carry);
  tag.final(out + done);
}

// Generates block 0 alone, as no plaintext is produced here; only its first 32 bytes key the
// authenticator.
bool CipherKey::check(std::uint64_t nonce, ByteSpan ciphertext) const noexcept {
  if (ciphertext.size() < kTagLen) return false;
  std::uint8_t npub[12];
  nonce_bytes(nonce, npub);
  std::uint8_t block0[kBlockLen];
  crypto_stream_chacha20_ietf(block0, sizeof block0, npub, key_.data());
  const bool holds = tag_holds(block0, ciphertext);
  sodium_memzero(block0, sizeof block0);
  return holds;
}

// The caller has already had `check` accept this ciphertext, and keeps from + out.size() within
// its length less 16. Each call stands on its own, so ranges can be read in any order.
void CipherKey::decrypt_at(std::uint64_t nonce, ByteSpan ciphertext, std::size_t from,
                           std::span<std::uint8_t> out) const noexcept {
  std::uint8_t npub[12];
  nonce_bytes(nonce, npub);
  const std::uint8_t* ct = ciphertext.data();
  const std::size_t total = ciphertext.size() - kTagLen;
  std::uint8_t* to = out.data();
  std::size_t left = out.size();
  // Whole blocks go straight to `out`; a block cut by either end is opened
  // aside and its part handed out.
  while (left > 0) {
    const std::size_t block = 1 + from / kBlockLen;
    if (from % kBlockLen == 0 && (left >= kBlockLen || from + left == total)) {
      // The message's last block may be short and still goes straight, since nothing beyond it
      // would be written. Elsewhere the run is cut to whole blocks, so that `from` stays aligned.
      const std::size_t n = from + left == total ? left : left - left % kBlockLen;
      xor_stream(to, ct + from, n, npub, block, key_);
      to += n;
      from += n;
      left -= n;
      continue;
    }
    // With from = 100, 200 bytes wanted and total = 1000, block 64 to 127 is opened aside and
    // gives 28 bytes. Then 128 bytes go straight from offset 128, and the last 44 come from
    // another block opened aside.
    const std::size_t start = from - from % kBlockLen;
    const std::size_t len = std::min(kBlockLen, total - start);
    std::uint8_t one[kBlockLen];
    xor_stream(one, ct + start, len, npub, block, key_);
    const std::size_t n = std::min(left, start + len - from);
    std::memcpy(to, one + (from - start), n);
    sodium_memzero(one, sizeof one);
    to += n;
    from += n;
    left -= n;
  }
}

// OpenPass holds the libsodium state as raw bytes, since its header does not include sodium.h;
// this keeps the buffer large enough.
static_assert(sizeof(crypto_onetimeauth_poly1305_state) <= 256);

OpenPass::OpenPass(const CipherKey& key, std::uint64_t nonce, ByteSpan ciphertext) noexcept
    : key_(key), ct_(ciphertext), total_(ciphertext.size() - kTagLen) {
  nonce_bytes(nonce, npub_);
  // As `Head` does: block 0 and the blocks for the first bytes in one call.
  const std::size_t n = total_ + kBlockLen <= kHalf ? kHalf : kWide;
  crypto_stream_chacha20_ietf(head_, n, npub_, key_.key_.data());
  head_len_ = std::min(total_, n - kBlockLen);
  crypto_onetimeauth_poly1305_init(reinterpret_cast<crypto_onetimeauth_poly1305_state*>(poly_),
                                   head_);
}

OpenPass::~OpenPass() {
  sodium_memzero(poly_, sizeof poly_);
  sodium_memzero(head_, sizeof head_);
  sodium_memzero(block_, sizeof block_);
}

// Feeds only what was not fed before. `polled_` can run ahead of `at_`, as a stretch opened aside
// is authenticated whole before all of it is handed out.
void OpenPass::authenticate_to(std::size_t end) noexcept {
  if (end <= polled_) return;
  crypto_onetimeauth_poly1305_update(reinterpret_cast<crypto_onetimeauth_poly1305_state*>(poly_),
                                     ct_.data() + polled_, end - polled_);
  polled_ = end;
}

void OpenPass::next(std::span<std::uint8_t> out) noexcept {
  static_assert(sizeof block_ == kWide && sizeof head_ == kWide);
  std::uint8_t* to = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    std::size_t n = 0;
    if (at_ < head_len_) {
      // Head bytes are authenticated only as far as they are taken, so small reads stay cheap.
      n = std::min(left, head_len_ - at_);
      authenticate_to(at_ + n);
      xor_bytes(to, ct_.data() + at_, head_ + kBlockLen + at_, n);
    } else if (block_at_ <= at_ && at_ < block_at_ + block_len_) {
      // Already authenticated and decrypted when the stretch was opened, so a copy is enough.
      n = std::min(left, block_at_ + block_len_ - at_);
      std::memcpy(to, block_ + (at_ - block_at_), n);
    } else if (at_ % kBlockLen == 0 && (left >= kWide || at_ + left == total_)) {
      // Straight to `out`, a stretch at a time.
      n = at_ + left == total_ && left <= kPassChunk ? left
                                                     : std::min(left - left % kWide, kPassChunk);
      // Authenticated before decryption, so that the tag sees the ciphertext even if `out` lies
      // over it.
      authenticate_to(at_ + n);
      xor_stream(to, ct_.data() + at_, n, npub_, 1 + at_ / kBlockLen, key_.key_);
    } else {
      // A stretch cut by either end opens aside once and is handed out in
      // parts.
      const std::size_t start = at_ - at_ % kBlockLen;
      // With total_ = 1000 and at_ = 448, a request for 62 bytes opens 448 to 959 here. Later
      // calls copy from that stretch until at_ reaches 960.
      block_len_ = std::min(kWide, total_ - start);
      authenticate_to(start + block_len_);
      xor_stream(block_, ct_.data() + start, block_len_, npub_, 1 + start / kBlockLen, key_.key_);
      block_at_ = start;
      // Nothing was handed out yet; the next turn finds at_ inside the new stretch and copies from
      // it.
      continue;
    }
    to += n;
    at_ += n;
    left -= n;
  }
}

// Call once, after the last `next`: computing the tag uses up the authenticator's state.
bool OpenPass::finish() noexcept {
  authenticate_to(total_);
  std::uint8_t tag[kTagLen];
  poly_finish(reinterpret_cast<crypto_onetimeauth_poly1305_state*>(poly_), total_, tag);
  return crypto_verify_16(tag, ct_.data() + total_) == 0;
}

bool CipherKey::open_parts(std::uint64_t nonce, ByteSpan ciphertext,
                           std::span<const std::span<std::uint8_t>> plaintext) const noexcept {
  std::size_t room = 0;
  for (const auto& part : plaintext) room += part.size();
  if (ciphertext.size() < kTagLen || room != ciphertext.size() - kTagLen) return false;
  // The whole ciphertext is authenticated first and decrypted in a second pass, which is why the
  // parts stay untouched on failure.
  if (!check(nonce, ciphertext)) return false;
  std::size_t from = 0;
  for (const auto& part : plaintext) {
    decrypt_at(nonce, ciphertext, from, part);
    from += part.size();
  }
  return true;
}

HandshakeState::HandshakeState(HandshakeConfig config)
    : pattern_(config.pattern),
      initiator_(config.initiator),
      s_(config.static_secret),
      e_(config.ephemeral),
      rs_(config.remote_static) {
  crypto::sodium_ready();
  std::string_view name = pattern_ == Pattern::IK ? kProtocolIK : kProtocolXX;
  // Names of up to 32 bytes are padded with zeros, longer ones hashed. Both protocol names here
  // have 33 characters, so they take the hash.
  if (name.size() <= 32) {
    h_.fill(0);
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = blake2s({crypto::as_bytes(name)});
  }
  // The chaining key starts as the hash of the name alone, so it must be copied before the
  // prologue is mixed into h_.
  ck_ = crypto::Secret32(std::span<const std::uint8_t, 32>(h_));
  mix_hash(config.prologue);
  s_pub_ = x25519_public(s_);
  // IK: the responder's static key is known beforehand ("<- s").
  if (pattern_ == Pattern::IK) {
    // Each side hashes the same key, the initiator from its configuration and the responder from
    // its own secret. If the initiator expects another key, the hashes differ and the first
    // message does not open.
    if (initiator_) {
      if (rs_) mix_hash(*rs_);
    } else {
      mix_hash(s_pub_);
    }
  }
}

bool HandshakeState::finished() const noexcept {
  // A spoiled state never counts as finished, so into_transport refuses it as well.
  return !spoiled_ && step_ >= message_count(pattern_);
}

bool HandshakeState::my_turn() const noexcept {
  // Even steps belong to the initiator: step 0 and, in XX, step 2 are its to write, step 1 is the
  // responder's.
  return !spoiled_ && !finished() && ((step_ % 2 == 0) == initiator_);
}

// Leaves h_, rs_ and the public keys in place; the secrets are gone, so no further step can be
// taken.
void HandshakeState::wipe_keys() noexcept {
  ck_ = crypto::Secret32();
  k_.reset();
  e_.reset();
  s_ = crypto::Secret32();
}

void HandshakeState::spoil() noexcept {
  spoiled_ = true;
  wipe_keys();
}

// A call out of turn counts as a failure too: writing once more after the handshake has finished
// wipes the chaining key before into_transport could use it. Callers check my_turn first.
NoiseResult<std::vector<std::uint8_t>> HandshakeState::write_message(ByteSpan payload) {
  auto out = write_step(payload);
  if (!out) spoil();
  return out;
}

NoiseResult<std::vector<std::uint8_t>> HandshakeState::read_message(ByteSpan message) {
  auto out = read_step(message);
  if (!out) spoil();
  return out;
}

void HandshakeState::mix_hash(ByteSpan data) noexcept { h_ = blake2s({h_, data}); }

void HandshakeState::mix_key(ByteSpan ikm) noexcept {
  crypto::Secret32 ck, k;
  hkdf2(ck_, ikm, ck, k);
  ck_ = ck;
  k_ = CipherKey(k.span());
  // Every mix brings a new key, so counting nonces from 0 again repeats none under the same key.
  n_ = 0;
}

NoiseResult<Key32> HandshakeState::dh(const crypto::Secret32& secret,
                                      const Key32& pub) const noexcept {
  Key32 out{};
  // crypto_scalarmult reports failure when the shared secret is all zero, as a low-order public
  // key makes it. Such a result would not depend on our secret, so it is refused.
  const bool ok = crypto_scalarmult(out.data(), secret.data(), pub.data()) == 0;
  NoiseResult<Key32> result = ok ? NoiseResult<Key32>(out) : NoiseResult<Key32>(NoiseError::BadDh);
  sodium_memzero(out.data(), out.size());
  return result;
}

// Appends to `out`. Before the first mix_key there is no key, and the bytes go out in the clear.
void HandshakeState::encrypt_and_hash(ByteSpan plaintext, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  if (!k_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(at + plaintext.size() + kTagLen);
    // h_ is the transcript before this ciphertext; the reader opens with the same value, so the
    // hash is updated only afterwards.
    k_->seal(n_++, h_, plaintext, out.data() + at);
  }
  mix_hash(ByteSpan(out.data() + at, out.size() - at));
}

bool HandshakeState::decrypt_and_hash(ByteSpan ciphertext, std::vector<std::uint8_t>& out) {
  if (!k_) {
    out.assign(ciphertext.begin(), ciphertext.end());
  } else {
    if (ciphertext.size() < kTagLen) return false;
    out.resize(ciphertext.size() - kTagLen);
    if (!k_->open(n_, h_, ciphertext, out.data())) return false;
    // Counts only messages that opened, in step with the writer's n_++.
    ++n_;
  }
  // Hashes the ciphertext, not the plaintext, as encrypt_and_hash does; otherwise the two
  // transcripts would part here.
  mix_hash(ciphertext);
  return true;
}

NoiseResult<std::vector<std::uint8_t>> HandshakeState::write_step(ByteSpan payload) {
  if (!my_turn()) return NoiseError::WrongState;
  if (pattern_ == Pattern::IK && initiator_ && !rs_) return NoiseError::WrongState;
  std::vector<std::uint8_t> out;
  // Tokens and tags add at most 96 bytes: 32 for the ephemeral key, 48 for the encrypted static
  // key and 16 for the payload's tag.
  out.reserve(payload.size() + 128);
  for (Tok t : tokens_of(pattern_, step_)) {
    switch (t) {
      case Tok::E: {
        // A configured ephemeral secret is used as it is; otherwise a fresh one is drawn. It stays
        // in e_ because later messages need it for their key-agreement tokens.
        if (!e_) {
          crypto::Secret32 fresh;
          crypto::random_fill(fresh.span());
          e_ = fresh;
        }
        e_pub_ = x25519_public(*e_);
        out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        mix_hash(e_pub_);
        break;
      }
      case Tok::S:
        encrypt_and_hash(s_pub_, out);
        break;
      case Tok::EE:
      case Tok::ES:
      case Tok::SE:
      case Tok::SS: {
        auto [own_e, peer_e] = dh_keys(t, initiator_);
        if (auto failed = mix_dh(own_e, peer_e)) return *failed;
        break;
      }
    }
  }
  encrypt_and_hash(payload, out);
  // For the first IK message, with its 96 bytes of overhead, the largest payload is 65535 - 96 =
  // 65439 bytes.
  if (out.size() > kMaxMessage) return NoiseError::TooLong;
  ++step_;
  return out;
}

std::optional<NoiseError> HandshakeState::mix_dh(bool own_e, bool peer_e) noexcept {
  const std::optional<Key32>& theirs = peer_e ? re_ : rs_;
  // A key that the token needs has not arrived or was never configured, such as the peer's static
  // key before its S token was read.
  if (!theirs || (own_e && !e_)) return NoiseError::WrongState;
  auto shared = dh(own_e ? *e_ : s_, *theirs);
  if (!shared) return shared.error();
  mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
  return std::nullopt;
}

NoiseResult<std::vector<std::uint8_t>> HandshakeState::read_step(ByteSpan message) {
  // `spoiled_` needs its own test: a spoiled state is neither finished nor on turn, so the other
  // two would let it through.
  if (spoiled_ || finished() || my_turn()) return NoiseError::WrongState;
  if (message.size() > kMaxMessage) return NoiseError::TooLong;
  std::size_t at = 0;
  for (Tok t : tokens_of(pattern_, step_)) {
    switch (t) {
      case Tok::E: {
        // `at` never passes the message's end, so the subtraction cannot wrap.
        if (message.size() - at < kDhLen) return NoiseError::BadMessage;
        Key32 re{};
        std::memcpy(re.data(), message.data() + at, kDhLen);
        at += kDhLen;
        re_ = re;
        mix_hash(re);
        break;
      }
      case Tok::S: {
        // 32 bytes before a key exists, 48 after. Either way `plain` comes out as 32 bytes, which
        // the copy into `rs` relies on.
        std::size_t len = kDhLen + (k_ ? kTagLen : 0);
        if (message.size() - at < len) return NoiseError::BadMessage;
        std::vector<std::uint8_t> plain;
        if (!decrypt_and_hash(message.subspan(at, len), plain)) return NoiseError::Decrypt;
        at += len;
        Key32 rs{};
        std::memcpy(rs.data(), plain.data(), kDhLen);
        rs_ = rs;
        break;
      }
      case Tok::EE:
      case Tok::ES:
      case Tok::SE:
      case Tok::SS: {
        auto [own_e, peer_e] = dh_keys(t, initiator_);
        if (auto failed = mix_dh(own_e, peer_e)) return *failed;
        break;
      }
    }
  }
  std::vector<std::uint8_t> payload;
  // Whatever follows the tokens is the payload. Once a key exists, even an empty payload carries a
  // 16-byte tag, which confirms that both sides agree on the transcript so far.
  if (!decrypt_and_hash(message.subspan(at), payload)) return NoiseError::Decrypt;
  ++step_;
  return payload;
}

NoiseResult<TransportKeys> HandshakeState::into_transport() {
  if (!finished() || keys_taken_) return NoiseError::WrongState;
  crypto::Secret32 k1, k2;
  // Splits the final chaining key with empty input; k1 serves initiator to responder and k2 the
  // other way, so each side's send key is its peer's receive key.
  hkdf2(ck_, {}, k1, k2);
  TransportKeys keys;
  keys.send = CipherKey(initiator_ ? k1.span() : k2.span());
  keys.recv = CipherKey(initiator_ ? k2.span() : k1.span());
  // `finished` stays true after this, so the flag alone stops a second call from deriving keys
  // from the wiped chaining key.
  keys_taken_ = true;
  wipe_keys();  // the hash and the peer's key stay readable
  return keys;
}

}  // namespace noise
}  // namespace secure
}  // namespace tamba::core
