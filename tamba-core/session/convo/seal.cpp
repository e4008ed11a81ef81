/*
 * Turns runs of agent events into encrypted blobs and back. Sealing encodes the events into one
 * buffer, compresses it and encrypts the result under a text built from the row's identity;
 * opening takes the same steps in reverse. That text is not stored in the blob, so both directions
 * must build it from equal ids and the same start number. No state is kept between calls, and the
 * caller supplies the key each time. Failures while opening come back as an empty result, while a
 * failed encryption panics.
 */
#include "tamba-core/session/convo/seal.hpp"

#include <sodium.h>
#include <zstd.h>

#include <array>
#include <memory>

#include "tamba-crypto/primitives.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::convo {
namespace {

const std::uint8_t* text_bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Lets the unique_ptr in zstd_unpack_capped free the context on each of its early returns.
struct DctxFree {
  void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
};

}  // namespace

// Changing the prefix or the order of the parts makes blobs sealed earlier fail authentication.
// The info and block prefixes differ, so one kind never opens as the other.
std::string convo_info_ad(std::string_view device_id, std::string_view session_id) {
  std::string ad = "quorlet/convo/info/v1|";
  ad.append(device_id).append("|").append(session_id);
  return ad;
}

// The start number is written in decimal: device "d1", session "s1" and start 401 give
// "quorlet/convo/block/v1|d1|s1|401".
std::string convo_block_ad(std::string_view device_id, std::string_view session_id,
                           std::uint64_t first) {
  std::string ad = "quorlet/convo/block/v1|";
  ad.append(device_id).append("|").append(session_id).append("|").append(std::to_string(first));
  return ad;
}

std::vector<std::uint8_t> convo_info_seal(const crypto::Secret32& key, std::string_view ad,
                                          std::span<const std::uint8_t> plaintext) {
  crypto::sodium_ready();
  // Room for nonce, ciphertext and tag, where the ciphertext is as long as the plaintext: 100
  // bytes become 12 + 100 + 16 = 128.
  std::vector<std::uint8_t> blob(kConvoNonceSize + plaintext.size() + kConvoTagSize);
  // The nonce is drawn straight into the head of the blob, where the encryption below reads it, so
  // it must be filled first. Using one nonce twice under the same key would break the cipher.
  crypto::random_fill(std::span(blob).first(kConvoNonceSize));
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(blob.data() + kConvoNonceSize, &written,
                                                plaintext.data(), plaintext.size(), text_bytes(ad),
                                                ad.size(), nullptr, blob.data(), key.data()) != 0) {
    crypto::panic("chacha20poly1305 seal");
  }
  return blob;
}

std::optional<std::vector<std::uint8_t>> convo_unseal(const crypto::Secret32& key,
                                                      std::string_view ad,
                                                      std::span<const std::uint8_t> blob) {
  // Without this check the size subtraction below would wrap for a short blob. Exactly 28 bytes is
  // allowed and stands for an empty plaintext.
  if (blob.size() < kConvoNonceSize + kConvoTagSize) return std::nullopt;
  crypto::sodium_ready();
  std::vector<std::uint8_t> plain(blob.size() - kConvoNonceSize - kConvoTagSize);
  unsigned long long written = 0;
  // A wrong key, a changed byte or a different `ad` all fail here alike, and the caller can't tell
  // which it was.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plain.data(), &written, nullptr, blob.data() + kConvoNonceSize,
          blob.size() - kConvoNonceSize, text_bytes(ad), ad.size(), blob.data(), key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(written);
  return plain;
}

// `events` must start with the event whose number the block is stored under, because that number
// goes into the authenticated text and convo_block_open has to be given the same one. An empty
// list is sealed under 0.
std::vector<std::uint8_t> convo_block_seal(const crypto::Secret32& key, std::string_view device_id,
                                           std::string_view session_id,
                                           std::span<const proto::v1::AgentEvent* const> events) {
  std::vector<std::uint8_t> raw;
  for (const auto* e : events) (void)proto::encode_agent_event_delimited(*e, raw);
  // The bound covers the worst case, so incompressible events can't fail for lack of room.
  std::vector<std::uint8_t> packed(ZSTD_compressBound(raw.size()));
  const std::size_t n =
      ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), kConvoZstdLevel);
  // An empty buffer is not a zstd frame, so a block sealed this way later opens to no events.
  packed.resize(ZSTD_isError(n) ? 0 : n);
  const std::uint64_t first = events.empty() ? 0 : events.front()->seq;
  return convo_info_seal(key, convo_block_ad(device_id, session_id, first), packed);
}

std::optional<std::vector<std::uint8_t>> zstd_unpack_capped(std::span<const std::uint8_t> frame,
                                                            std::size_t cap) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    // Checked before the allocation, so a header declaring a huge size costs no memory.
    if (declared > cap) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(declared));
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n) || n != out.size()) return std::nullopt;
    return out;
  }
  // No size in the header: unpack piece by piece and stop at the cap.
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  // Holds the decoder's hint, which is 0 once a frame is complete. Starting at 1 makes the loop
  // run at least once.
  std::size_t last = 1;
  // Input may be used up while the decoder still holds output that did not fit in the chunk, so
  // the loop also goes on until the frame is complete.
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    // Tested before the append, so `out` never grows past the cap; the excess is at most one 64
    // KiB chunk in the scratch array.
    if (out.size() + o.pos > cap) return std::nullopt;
    out.insert(out.end(), chunk.data(), chunk.data() + o.pos);
    if (o.pos == 0 && in.pos == in.size && last != 0) return std::nullopt;  // truncated
  }
  return out;
}

std::vector<proto::v1::AgentEvent> convo_block_open(const crypto::Secret32& key,
                                                    std::string_view device_id,
                                                    std::string_view session_id,
                                                    std::uint64_t first,
                                                    std::span<const std::uint8_t> blob) {
  std::vector<proto::v1::AgentEvent> events;
  auto packed = convo_unseal(key, convo_block_ad(device_id, session_id, first), blob);
  if (!packed) return events;
  auto raw = zstd_unpack_capped(*packed, kConvoBlockMaxRaw);
  if (!raw) return events;
  std::span<const std::uint8_t> cursor(*raw);
  // Decoding shortens the cursor by one event at a time. The first event that fails ends the loop,
  // since the start of the next one is then unknown.
  while (!cursor.empty()) {
    auto e = proto::decode_agent_event(cursor);
    if (!e) break;
    events.push_back(std::move(*e));
  }
  return events;
}

}  // namespace tamba::core::convo
