/*
 * Turns envelopes and bulk pieces into sealed frames, and received frames back into envelopes. On
 * the way out an envelope is encoded, cut into chunks and sealed one by one; on the way in each
 * frame is opened and its bytes are gathered until a frame without `kMore` completes the message.
 * Sender and receiver each keep a counter that goes into the cipher as the nonce, so frames must
 * be written in the order they were sealed and opened in the order they arrived.
 */
#include "tamba-core/secure/channel.hpp"

#include "tamba-proto/wire/codec.hpp"

namespace tamba::core {

namespace asio = boost::asio;
using tamba::proto::v1::Envelope;

// The plaintext is the flags byte, the slot byte if there is one, then the payload: 10 payload
// bytes with a slot make 12 bytes of plaintext and a frame of 12 + kTagLen. A payload that is too
// long is refused before the counter moves.
tamba::Result<SealedFrame> secure_seal_frame(SecureSender& sender, std::uint8_t flags,
                                             std::optional<std::uint8_t> slot,
                                             std::span<const std::uint8_t> payload) {
  std::size_t plain_len = 1 + (slot ? 1 : 0) + payload.size();
  if (plain_len + noise::kTagLen > noise::kMaxMessage) return noise::to_error(noise::NoiseError::TooLong);
  std::vector<std::uint8_t> plain;
  plain.reserve(plain_len);
  plain.push_back(flags);
  if (slot) plain.push_back(*slot);
  plain.insert(plain.end(), payload.begin(), payload.end());
  SealedFrame frame(plain_len + noise::kTagLen);
  sender.keys_->send.seal(sender.counter_, {}, plain, frame.data());
  // Two seals under one key must not share a nonce, so uncounted frames move the counter too; they
  // only stay out of `sent_total_`.
  ++sender.counter_;
  if ((flags & FrameFlags::kUncounted) == 0) sender.sent_total_ += frame.size();
  return frame;
}

tamba::Result<std::vector<SealedFrame>> secure_envelope_frames(SecureSender& sender, const Envelope& envelope,
                                                               bool counted) {
  if (encoded_len(envelope) > kEnvelopeMax) return tamba::Error("envelope too large");
  std::vector<std::uint8_t> encoded = tamba::proto::encode(envelope);
  const std::uint8_t base = counted ? 0 : FrameFlags::kUncounted;
  std::vector<SealedFrame> frames;
  // The loop below makes no frame for zero bytes, so an empty encoding is sent as one frame that
  // holds just the flags byte.
  if (encoded.empty()) {
    auto f = secure_seal_frame(sender, base, std::nullopt, {});
    if (!f) return std::move(f).error();
    frames.push_back(std::move(*f));
    return frames;
  }
  // Rounds up: one byte more than kFramePayloadMax gives two frames, the first with `kMore` and
  // the second without.
  frames.reserve((encoded.size() + kFramePayloadMax - 1) / kFramePayloadMax);
  for (std::size_t at = 0; at < encoded.size(); at += kFramePayloadMax) {
    std::size_t n = std::min(kFramePayloadMax, encoded.size() - at);
    bool last = at + n == encoded.size();
    auto f = secure_seal_frame(sender, last ? base : std::uint8_t(base | FrameFlags::kMore), std::nullopt,
                               std::span<const std::uint8_t>(encoded).subspan(at, n));
    if (!f) return std::move(f).error();
    frames.push_back(std::move(*f));
  }
  return frames;
}

tamba::Result<std::vector<SealedFrame>> secure_bulk_piece_frame(SecureSender& sender, std::uint8_t slot,
                                                                std::span<const std::uint8_t> piece,
                                                                std::uint8_t flags) {
  if (piece.size() > kBulkPieceMax) return tamba::Error("piece too large");
  auto f = secure_seal_frame(sender, std::uint8_t(flags | FrameFlags::kBulk), slot, piece);
  if (!f) return std::move(f).error();
  std::vector<SealedFrame> frames;
  frames.push_back(std::move(*f));
  return frames;
}

// The frames are taken by value so that they outlive each suspension. The first failed write ends
// the sending and the rest are dropped.
asio::awaitable<tamba::Result<void>> secure_send_all(FrameTransport& transport, std::vector<SealedFrame> frames) {
  for (const auto& f : frames) {
    auto r = co_await transport.write_frame(f);
    if (!r) co_return r;
  }
  co_return tamba::Result<void>();
}

tamba::Result<ReadStep> secure_open_frame(SecureReceiver& r, std::span<const std::uint8_t> frame) {
  if (frame.size() >= kReceivedFrameLimit) return tamba::Error("frame too large");
  // For a frame shorter than its tag the subtraction below would wrap around to a huge size.
  if (frame.size() < noise::kTagLen) return noise::to_error(noise::NoiseError::Decrypt);
  std::vector<std::uint8_t> plain(frame.size() - noise::kTagLen);
  if (!r.keys_->recv.open(r.counter_, {}, frame, plain.data())) return noise::to_error(noise::NoiseError::Decrypt);
  // Moves only once a frame has opened, in step with the sender's counter; a frame that fails
  // leaves it where it was.
  ++r.counter_;
  if (plain.empty()) return tamba::Error("empty frame");
  const std::uint8_t flags = plain[0];
  if ((flags & FrameFlags::kUncounted) == 0) r.received_total_ += frame.size();

  // Bulk messages gather in a buffer per slot and other messages in `assembly_`, so unfinished
  // messages may interleave without mixing.
  std::vector<std::uint8_t>* target = &r.assembly_;
  std::size_t data_at = 1;
  std::optional<std::uint8_t> slot;
  if (flags & FrameFlags::kBulk) {
    if (plain.size() < 2) return tamba::Error("bulk frame without its slot");
    if (plain.size() + r.slot_bytes_ > kAssemblingMax) return tamba::Error("too much assembling");
    slot = plain[1];
    target = &r.slots_[*slot];
    data_at = 2;
  }
  std::size_t n = plain.size() - data_at;
  if (target->size() + n > kEnvelopeMax) return tamba::Error("message too large");
  target->insert(target->end(), plain.begin() + static_cast<std::ptrdiff_t>(data_at), plain.end());
  // Counts payload held over the slots: pieces of 100 and 50 bytes raise it by 150, and completing
  // that message takes 150 off again.
  if (slot) r.slot_bytes_ += n;
  if (flags & FrameFlags::kMore) return ReadStep(Incomplete{});

  std::vector<std::uint8_t> whole = std::move(*target);
  // A moved-from vector has unspecified contents, so `assembly_` is emptied before the next
  // message gathers in it.
  target->clear();
  if (slot) {
    r.slot_bytes_ -= whole.size();
    r.slots_.erase(*slot);
  }
  auto env = tamba::proto::decode_slice<Envelope>(whole);
  if (!env) return tamba::Error(env.error().to_string());
  return ReadStep(std::move(*env));
}

asio::awaitable<tamba::Result<ReadStep>> secure_read_frame(SecureReceiver& receiver) {
  auto frame = co_await receiver.transport().read_frame();
  if (!frame) co_return std::move(frame).error();
  if (!frame->has_value()) co_return ReadStep(EndOfStream{});
  co_return secure_open_frame(receiver, **frame);
}

// Reads on past incomplete steps. An empty optional means the stream ended, which is not an error
// here.
asio::awaitable<tamba::Result<std::optional<Envelope>>> secure_recv_envelope(SecureReceiver& receiver) {
  for (;;) {
    auto step = co_await secure_read_frame(receiver);
    if (!step) co_return std::move(step).error();
    if (auto* env = std::get_if<Envelope>(&*step)) co_return std::optional<Envelope>(std::move(*env));
    if (std::holds_alternative<EndOfStream>(*step)) co_return std::optional<Envelope>();
  }
}

}  // namespace tamba::core
