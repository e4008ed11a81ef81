#include "tamba-core/net/secure/channel.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tamba-core/net/secure/helpers.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::core {
namespace secure {

namespace asio = boost::asio;
using tamba::proto::v1::Envelope;

namespace {

// A default buffer grown past this is not kept for the next message.
constexpr std::size_t kKeptAssembly = 4194304;
// Frames up to this plaintext size open whole on the stack.
constexpr std::size_t kSmallFrame = 2048;
// A buffer past this is not kept as a spare either.
constexpr std::size_t kKeptSpare = 1048576;
// Room of a batch: a full batch and one more frame of the largest size.
constexpr std::size_t kBatchRoom = 65536 + noise::kMaxMessage;
// A batch grown past this (a large envelope) gives its buffer back.
constexpr std::size_t kKeptBatch = 1048576;
// Kept runs from this size on are sealed from where they lie; shorter ones
// are cheaper copied beside the rest of their frame.
constexpr std::size_t kSealedWhereTheyLie = 1024;

}  // namespace

tamba::Result<void> secure_seal_frame_into(SecureSender& sender, std::uint8_t flags,
                                           std::optional<std::uint8_t> slot,
                                           std::span<const std::uint8_t> payload,
                                           SealedFrame& frame) {
  std::size_t plain_len = 1 + (slot ? 1 : 0) + payload.size();
  if (plain_len + noise::kTagLen > noise::kMaxMessage)
    return noise::to_error(noise::NoiseError::TooLong);
  // Every byte is written below; resizing keeps the old capacity.
  frame.resize(plain_len + noise::kTagLen);
  const std::uint8_t prefix[2] = {flags, slot.value_or(0)};
  const noise::ByteSpan parts[2] = {noise::ByteSpan(prefix, slot ? 2 : 1), payload};
  sender.keys_->send.seal_parts(sender.counter_, parts, frame.data());
  ++sender.counter_;
  if ((flags & FrameFlags::kUncounted) == 0) sender.sent_total_ += frame.size();
  return {};
}

tamba::Result<SealedFrame> secure_seal_frame(SecureSender& sender, std::uint8_t flags,
                                             std::optional<std::uint8_t> slot,
                                             std::span<const std::uint8_t> payload) {
  SealedFrame frame;
  auto r = secure_seal_frame_into(sender, flags, slot, payload, frame);
  if (!r) return std::move(r).error();
  return frame;
}

tamba::Result<void> RunsEncoding::encode(const Envelope& envelope, std::size_t max) {
  tamba::proto::wire::Sizes sizes{tamba::proto::wire::Sizes::Record{}};
  const std::size_t n = encoded_len(envelope, sizes);
  if (n > max) return tamba::Error("envelope too large");
  if (capacity_ < n) {
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    capacity_ = n;
  }
  tamba::proto::wire::SkipLarge scope(skipped_, bytes_.get());
  write_fields(envelope, bytes_.get(), sizes);
  size_ = n;
  return {};
}

std::size_t RunsEncoding::parts(std::size_t at, std::size_t len, noise::ByteSpan* out,
                                std::uint32_t* runs) const noexcept {
  const std::uint8_t* encoding = bytes_.get();
  std::size_t n = 0;
  if (runs) *runs = 0;
  const std::size_t end = at + len;
  for (std::size_t i = 0; i < skipped_.count && at < end; ++i) {
    const auto& run = skipped_.runs[i];
    if (run.at + run.len <= at) continue;
    if (run.at >= end) break;
    if (run.at > at) {
      out[n++] = noise::ByteSpan(encoding + at, run.at - at);
      at = run.at;
    }
    const std::size_t stop = std::min(end, run.at + run.len);
    if (runs) *runs |= std::uint32_t{1} << n;
    out[n++] = noise::ByteSpan(run.data + (at - run.at), stop - at);
    at = stop;
  }
  if (at < end) out[n++] = noise::ByteSpan(encoding + at, end - at);
  return n;
}

namespace {

// Room for a frame's flags byte and the parts of its payload.
using FrameParts = std::array<noise::ByteSpan, 1 + RunsEncoding::kMaxParts>;

// The flags byte and encoding bytes [at, at + len) as plaintext parts;
// returns how many there are. Bit i of `runs`, when given: part i lies in
// one of the envelope's own byte runs.
std::size_t frame_parts(const std::uint8_t& flags, const RunsEncoding& encoding, std::size_t at,
                        std::size_t len, FrameParts& parts, std::uint32_t* runs = nullptr) {
  parts[0] = noise::ByteSpan(&flags, 1);
  const std::size_t n = 1 + encoding.parts(at, len, parts.data() + 1, runs);
  if (runs) *runs <<= 1;
  return n;
}

}  // namespace

tamba::Result<EnvelopeFrames> secure_seal_envelope(SecureSender& sender, const Envelope& envelope,
                                                   bool counted) {
  auto encoded = sender.out_.encode(envelope);
  if (!encoded) return std::move(encoded).error();
  if (!sender.frame_)
    sender.frame_ = std::make_unique_for_overwrite<std::uint8_t[]>(noise::kMaxMessage);
  return EnvelopeFrames(sender, sender.out_.size(), counted ? 0 : FrameFlags::kUncounted);
}

std::optional<std::span<const std::uint8_t>> EnvelopeFrames::next() {
  if (done_) return std::nullopt;
  const std::size_t n = std::min(kFramePayloadMax, end_ - at_);
  const bool last = at_ + n == end_;
  const std::uint8_t flags = last ? base_ : std::uint8_t(base_ | FrameFlags::kMore);
  FrameParts parts;
  const std::size_t count = frame_parts(flags, sender_->out_, at_, n, parts);
  std::uint8_t* out = sender_->frame_.get();
  sender_->keys_->send.seal_parts(sender_->counter_, std::span(parts.data(), count), out);
  ++sender_->counter_;
  const std::size_t frame_len = 1 + n + noise::kTagLen;
  if ((base_ & FrameFlags::kUncounted) == 0) sender_->sent_total_ += frame_len;
  at_ += n;
  done_ = last;
  return std::span<const std::uint8_t>(out, frame_len);
}

tamba::Result<std::vector<SealedFrame>> secure_envelope_frames(SecureSender& sender,
                                                               const Envelope& envelope,
                                                               bool counted) {
  auto sealing = secure_seal_envelope(sender, envelope, counted);
  if (!sealing) return std::move(sealing).error();
  std::vector<SealedFrame> frames;
  while (auto f = sealing->next()) frames.emplace_back(f->begin(), f->end());
  return frames;
}

asio::awaitable<tamba::Result<void>> secure_send_envelope(SecureSender& sender,
                                                          const Envelope& envelope, bool counted) {
  auto sealing = secure_seal_envelope(sender, envelope, counted);
  if (!sealing) co_return std::move(sealing).error();
  while (auto f = sealing->next()) {
    auto r = co_await sender.transport().write_frame(*f);
    if (!r) co_return r;
  }
  co_return tamba::Result<void>();
}

tamba::Result<std::vector<SealedFrame>> secure_bulk_piece_frame(SecureSender& sender,
                                                                std::uint8_t slot,
                                                                std::span<const std::uint8_t> piece,
                                                                std::uint8_t flags) {
  if (piece.size() > kBulkPieceMax) return tamba::Error("piece too large");
  auto f = secure_seal_frame(sender, std::uint8_t(flags | FrameFlags::kBulk), slot, piece);
  if (!f) return std::move(f).error();
  std::vector<SealedFrame> frames;
  frames.push_back(std::move(*f));
  return frames;
}

asio::awaitable<tamba::Result<void>> secure_send_all(FrameTransport& transport,
                                                     std::vector<SealedFrame> frames) {
  std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
  co_return co_await transport.write_frames(views);
}

std::uint8_t* SealedBatch::room(std::size_t n) {
  if (capacity_ - used_ < n) {
    const std::size_t cap = std::max({used_ + n, capacity_ * 2, kBatchRoom});
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (used_ > 0) std::memcpy(grown.get(), buf_.get(), used_);
    buf_ = std::move(grown);
    capacity_ = cap;
  }
  return buf_.get() + used_;
}

void SealedBatch::stage(SecureSender& sender, std::uint8_t flags,
                        std::span<const noise::ByteSpan> parts, std::uint32_t kept,
                        const std::shared_ptr<const void>& owner) {
  if (!owner) kept = 0;
  std::size_t n = noise::kTagLen;
  for (const auto& part : parts) n += part.size();
  std::uint8_t* out = room(n);
  if (empty()) keys_ = sender.keys_;
  // Small bytes are gathered where the frame goes and sealed there later,
  // beside the batch's other frames; kept runs are sealed from where they
  // lie, which spares copying them first.
  const auto first_outside = static_cast<std::uint32_t>(outside_.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.size() >= kSealedWhereTheyLie && (kept >> i & 1) != 0) {
      outside_.push_back(Outside{at, part});
    } else if (!part.empty()) {
      std::memcpy(out + at, part.data(), part.size());
    }
    at += part.size();
  }
  const auto outside_n = static_cast<std::uint32_t>(outside_.size()) - first_outside;
  frames_.push_back(Frame{used_, n, 0, false, (flags & FrameFlags::kBulk) != 0, first_outside,
                          outside_n, outside_n > 0 ? owner : nullptr});
  if ((flags & FrameFlags::kUncounted) == 0) sender.sent_total_ += n;
  used_ += n;
}

tamba::Result<void> SealedBatch::stage_frame_parts(SecureSender& sender, std::uint8_t flags,
                                                   std::optional<std::uint8_t> slot,
                                                   std::span<const noise::ByteSpan> payload,
                                                   std::uint32_t kept,
                                                   std::shared_ptr<const void> owner) {
  std::size_t len = 1 + (slot ? 1 : 0);
  for (const auto& part : payload) len += part.size();
  if (len + noise::kTagLen > noise::kMaxMessage || payload.size() > RunsEncoding::kMaxParts)
    return noise::to_error(noise::NoiseError::TooLong);
  const std::uint8_t prefix[2] = {flags, slot.value_or(0)};
  std::array<noise::ByteSpan, 1 + RunsEncoding::kMaxParts> parts;
  parts[0] = noise::ByteSpan(prefix, slot ? 2 : 1);
  std::copy(payload.begin(), payload.end(), parts.begin() + 1);
  stage(sender, flags, std::span(parts.data(), 1 + payload.size()), kept << 1, owner);
  return {};
}

tamba::Result<void> SealedBatch::stage_envelope(SecureSender& sender, const Envelope& envelope,
                                                bool counted, bool ahead) {
  auto encoded = sender.out_.encode(envelope);
  if (!encoded) return std::move(encoded).error();
  return stage_encoded(sender, counted, ahead, nullptr);
}

tamba::Result<void> SealedBatch::stage_envelope(SecureSender& sender, Envelope&& envelope,
                                                bool counted, bool ahead) {
  auto encoded = sender.out_.encode(envelope);
  if (!encoded) return std::move(encoded).error();
  // The runs point into storage the envelope owns on the heap, which stays
  // where it is when the envelope moves.
  std::shared_ptr<const void> owner;
  if (sender.out_.has_runs()) owner = std::make_shared<const Envelope>(std::move(envelope));
  return stage_encoded(sender, counted, ahead, owner);
}

tamba::Result<void> SealedBatch::stage_encoded(SecureSender& sender, bool counted, bool ahead,
                                               const std::shared_ptr<const void>& owner) {
  const std::size_t n = sender.out_.size();
  const std::uint8_t base = counted ? 0 : FrameFlags::kUncounted;
  std::size_t at = 0;
  do {
    const std::size_t len = std::min(kFramePayloadMax, n - at);
    const std::uint8_t flags = at + len == n ? base : std::uint8_t(base | FrameFlags::kMore);
    FrameParts parts;
    std::uint32_t runs = 0;
    const std::size_t count = frame_parts(flags, sender.out_, at, len, parts, &runs);
    stage(sender, flags, std::span(parts.data(), count), runs, owner);
    at += len;
  } while (at < n);
  // Only staged frames move: none of them has a nonce yet.
  if (ahead)
    std::stable_partition(frames_.begin() + static_cast<std::ptrdiff_t>(committed_), frames_.end(),
                          [](const Frame& f) { return !f.bulk; });
  return {};
}

void SealedBatch::commit(SecureSender& sender) {
  for (; committed_ < frames_.size(); ++committed_) {
    frames_[committed_].nonce = sender.counter_++;
  }
}

void SealedBatch::give_back_after_piece(SealedBatch& to) {
  const auto from = frames_.begin() + static_cast<std::ptrdiff_t>(committed_);
  auto piece = std::find_if(from, frames_.end(), [](const Frame& f) { return f.bulk; });
  if (piece == frames_.end()) return;
  // Envelopes ahead of the piece go without it: they need not wait for it
  // to be sealed.
  if (piece == from) ++piece;
  if (piece == frames_.end()) return;
  if (to.empty()) to.keys_ = keys_;
  for (auto f = piece; f != frames_.end(); ++f) {
    std::uint8_t* out = to.room(f->len);
    const std::uint8_t* from = buf_.get() + f->at;
    const auto first_outside = static_cast<std::uint32_t>(to.outside_.size());
    // Only the bytes placed here move; the outside ones stay where they lie.
    std::size_t at = 0;
    for (std::uint32_t k = 0; k < f->outside_n; ++k) {
      const Outside& o = outside_[f->outside_at + k];
      std::memcpy(out + at, from + at, o.at - at);
      to.outside_.push_back(o);
      at = o.at + o.bytes.size();
    }
    std::memcpy(out + at, from + at, f->len - noise::kTagLen - at);
    to.frames_.push_back(Frame{to.used_, f->len, 0, false, f->bulk, first_outside, f->outside_n,
                               std::move(f->owner)});
    to.used_ += f->len;
  }
  // The plaintext given back stays in this buffer unused until it is
  // emptied.
  frames_.erase(piece, frames_.end());
}

tamba::Result<void> SealedBatch::add_frame(SecureSender& sender, std::uint8_t flags,
                                           std::optional<std::uint8_t> slot,
                                           std::span<const std::uint8_t> payload) {
  const noise::ByteSpan one[1] = {payload};
  return add_frame_parts(sender, flags, slot, one);
}

tamba::Result<void> SealedBatch::add_frame_parts(SecureSender& sender, std::uint8_t flags,
                                                 std::optional<std::uint8_t> slot,
                                                 std::span<const noise::ByteSpan> payload) {
  auto staged = stage_frame_parts(sender, flags, slot, payload);
  if (staged) commit(sender);
  return staged;
}

tamba::Result<void> SealedBatch::add_envelope(SecureSender& sender, const Envelope& envelope,
                                              bool counted) {
  auto staged = stage_envelope(sender, envelope, counted);
  if (staged) commit(sender);
  return staged;
}

tamba::Result<void> SealedBatch::add_envelope(SecureSender& sender, Envelope&& envelope,
                                              bool counted) {
  auto staged = stage_envelope(sender, std::move(envelope), counted);
  if (staged) commit(sender);
  return staged;
}

SealedBatch::SealJob SealedBatch::seal_job() noexcept {
  return SealJob{&keys_->send, buf_.get(), todo_.data(), frames_.data(), outside_.data()};
}

void SealedBatch::seal_frame(const SealJob& job, std::size_t k) noexcept {
  Frame& f = job.frames[job.todo[k]];
  std::uint8_t* at = job.buf + f.at;
  const std::size_t plain_len = f.len - noise::kTagLen;
  // The placed bytes are sealed where they are, the outside ones from
  // where they lie into their place beside them.
  std::array<noise::ByteSpan, 2 * (1 + RunsEncoding::kMaxParts) + 1> plain;
  std::size_t count = 0, placed = 0;
  for (std::uint32_t i = 0; i < f.outside_n; ++i) {
    const Outside& o = job.outside[f.outside_at + i];
    if (o.at > placed) plain[count++] = noise::ByteSpan(at + placed, o.at - placed);
    plain[count++] = o.bytes;
    placed = o.at + o.bytes.size();
  }
  if (placed < plain_len || count == 0)
    plain[count++] = noise::ByteSpan(at + placed, plain_len - placed);
  job.key->seal_parts(f.nonce, std::span(plain.data(), count), at);
  f.sealed = true;
}

void SealedBatch::plan_seal() {
  todo_.clear();
  sizes_.clear();
  for (std::size_t i = 0; i < committed_; ++i) {
    if (frames_[i].sealed) continue;
    todo_.push_back(i);
    sizes_.push_back(frames_[i].len);
  }
}

void SealedBatch::seal() {
  // What the helpers were handed is sealed once this returns.
  if (ahead_.posted()) ahead_.finish();
  plan_seal();
  if (todo_.empty()) return;
  const SealJob job = seal_job();
  auto seal_one = [&job](std::size_t k) { seal_frame(job, k); };
  helpers_for(todo_.size(), split_pays(sizes_), seal_one);
}

bool SealedBatch::seal_ahead() {
  if (ahead_.posted()) return true;
  plan_seal();
  if (todo_.size() < 2 || !split_pays(sizes_)) return false;
  return ahead_.post(todo_.size(), [job = seal_job()](std::size_t k) { seal_frame(job, k); });
}

void SealedBatch::clear() noexcept {
  ahead_ = HelpersBatch();  // no helper touches the frames after this
  frames_.clear();
  outside_.clear();
  committed_ = 0;
  used_ = 0;
  if (capacity_ > kKeptBatch) {
    buf_.reset();
    capacity_ = 0;
  }
}

asio::awaitable<tamba::Result<void>> SealedBatch::write(FrameTransport& transport) {
  seal();
  views_.clear();
  for (std::size_t i = 0; i < committed_; ++i)
    views_.emplace_back(buf_.get() + frames_[i].at, frames_[i].len);
  auto r = co_await transport.write_frames(views_);
  clear();
  co_return r;
}

void SecureReceiver::retire(std::shared_ptr<MessageBuffer> buffer) {
  if (!buffer || buffer->capacity > kKeptSpare) return;
  for (auto& s : spare_) {
    if (!s || s.use_count() == 1) {
      s = std::move(buffer);
      return;
    }
  }
}

std::shared_ptr<SecureReceiver::MessageBuffer> SecureReceiver::reuse() {
  for (auto& s : spare_) {
    if (s && s.use_count() == 1) {
      // The last reader let go with a release; see its reads done first.
      std::atomic_thread_fence(std::memory_order_acquire);
      return std::move(s);
    }
  }
  return std::make_shared<MessageBuffer>();
}

std::uint8_t* SecureReceiver::room(std::shared_ptr<MessageBuffer>& buffer, std::size_t kept,
                                   std::size_t needed) {
  // Only a finished message is shared, and then nothing is assembled yet.
  if (buffer && buffer.use_count() > 1) retire(std::move(buffer));
  if (!buffer) buffer = reuse();
  MessageBuffer& b = *buffer;
  if (b.capacity < needed) {
    std::size_t cap = std::max({needed, b.capacity * 2, kReceivedFrameLimit});
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (b.bytes) std::memcpy(grown.get(), b.bytes.get(), kept);
    b.bytes = std::move(grown);
    b.capacity = cap;
  }
  return b.bytes.get();
}

tamba::Result<ReadStep> SecureReceiver::file(SecureReceiver& r, std::size_t frame_size,
                                             std::size_t plain_len, FrameSource& source) {
  std::size_t taken = 0;  // plaintext bytes handed out
  auto data_to = [&](std::uint8_t* to, std::size_t n) {
    source.data(to, taken, n);
    taken += n;
  };
  // The tag, checked before anything the frame says is believed.
  std::optional<bool> verdict;
  auto authentic = [&] {
    if (!verdict) verdict = source.authentic();
    return *verdict;
  };
  // The flags byte and the slot byte tell where the data goes: straight
  // behind what its message has so far.
  std::uint8_t head[2] = {};
  // A genuine frame counts, whatever it says; a forged one does not.
  auto refuse = [&](std::string_view text) -> tamba::Result<ReadStep> {
    if (!authentic()) return noise::to_error(noise::NoiseError::Decrypt);
    ++r.counter_;
    if ((head[0] & FrameFlags::kUncounted) == 0) r.received_total_ += frame_size;
    return tamba::Error(std::string(text));
  };
  if (plain_len == 0) {
    ++r.counter_;
    return tamba::Error("empty frame");
  }
  data_to(head, 1);
  const std::uint8_t flags = head[0];
  const bool bulk = (flags & FrameFlags::kBulk) != 0;
  if (bulk && plain_len < 2) return refuse("bulk frame without its slot");
  if (bulk) data_to(head + 1, 1);
  const std::size_t n = plain_len - taken;

  // The message the data belongs to and the data bytes it holds so far.
  SecureReceiver::SlotBuffer* slot = nullptr;
  bool fresh_slot = false;
  std::shared_ptr<SecureReceiver::MessageBuffer>* target = &r.assembly_;
  std::size_t have = r.assembled_;
  if (bulk) {
    if (plain_len + r.slot_bytes_ > kAssemblingMax) return refuse("too much assembling");
    auto [it, fresh] = r.slots_.try_emplace(head[1]);
    slot = &it->second;
    fresh_slot = fresh;
    target = &slot->buffer;
    have = slot->size;
  }
  if (have + n > kEnvelopeMax) return refuse("message too large");
  std::uint8_t* buf = r.room(*target, 1 + have, 1 + have + n);
  data_to(buf + 1 + have, n);
  if (!authentic()) {
    // Nothing of a forged frame stays behind.
    if (fresh_slot) r.slots_.erase(head[1]);
    return noise::to_error(noise::NoiseError::Decrypt);
  }
  ++r.counter_;
  if ((flags & FrameFlags::kUncounted) == 0) r.received_total_ += frame_size;

  if (bulk) {
    slot->size += n;
    r.slot_bytes_ += n;
    if (flags & FrameFlags::kMore) return ReadStep(Incomplete{});
    r.slot_bytes_ -= slot->size;
    tamba::proto::Bytes whole(std::shared_ptr<const void>(slot->buffer), buf + 1, slot->size);
    r.retire(std::move(slot->buffer));
    r.slots_.erase(head[1]);
    auto env = tamba::proto::decode<Envelope>(std::move(whole));
    if (!env) return tamba::Error(env.error().to_string());
    return ReadStep(std::move(*env));
  }

  r.assembled_ += n;
  if (flags & FrameFlags::kMore) return ReadStep(Incomplete{});

  tamba::proto::Bytes whole(std::shared_ptr<const void>(r.assembly_), buf + 1, r.assembled_);
  r.assembled_ = 0;
  if (r.assembly_->capacity > kKeptAssembly) r.assembly_.reset();
  auto env = tamba::proto::decode<Envelope>(std::move(whole));
  if (!env) return tamba::Error(env.error().to_string());
  return ReadStep(std::move(*env));
}

namespace {

// Plaintext already there: opened aside, or opened where it lies.
struct OpenedSource final : SecureReceiver::FrameSource {
  const std::uint8_t* plain;
  bool genuine;
  OpenedSource(const std::uint8_t* p, bool g) : plain(p), genuine(g) {}
  void data(std::uint8_t* to, std::size_t at, std::size_t n) override {
    if (n) std::memcpy(to, plain + at, n);
  }
  bool authentic() override { return genuine; }
};

// A large frame opened in one pass, its first bytes telling where the
// rest goes; it counts only once its tag holds.
struct PassSource final : SecureReceiver::FrameSource {
  noise::OpenPass pass;
  PassSource(const noise::CipherKey& key, std::uint64_t nonce, std::span<const std::uint8_t> frame)
      : pass(key, nonce, frame) {}
  void data(std::uint8_t* to, std::size_t, std::size_t n) override {
    pass.next(std::span<std::uint8_t>(to, n));
  }
  bool authentic() override { return pass.finish(); }
};

// Frames too large for the link or too short for a tag are refused before
// anything is opened.
std::optional<tamba::Error> frame_unfit(std::span<const std::uint8_t> frame) {
  if (frame.size() >= kReceivedFrameLimit) return tamba::Error("frame too large");
  if (frame.size() < noise::kTagLen) return noise::to_error(noise::NoiseError::Decrypt);
  return std::nullopt;
}

}  // namespace

tamba::Result<ReadStep> secure_open_frame(SecureReceiver& r, std::span<const std::uint8_t> frame) {
  if (auto e = frame_unfit(frame)) return std::move(*e);
  const std::size_t plain_len = frame.size() - noise::kTagLen;
  const noise::CipherKey& key = r.keys_->recv;
  const std::uint64_t nonce = r.counter_;
  // A small frame opens whole aside in one call and is copied on.
  if (plain_len <= kSmallFrame) {
    std::uint8_t small[kSmallFrame];
    if (!key.open(nonce, {}, frame, small)) return noise::to_error(noise::NoiseError::Decrypt);
    OpenedSource source(small, true);
    return SecureReceiver::file(r, frame.size(), plain_len, source);
  }
  PassSource source(key, nonce, frame);
  return SecureReceiver::file(r, frame.size(), plain_len, source);
}

void secure_open_ahead(const SecureReceiver& r, std::span<const std::span<std::uint8_t>> frames,
                       std::span<std::uint8_t> opened) {
  const noise::CipherKey& key = r.keys_->recv;
  const std::uint64_t first = r.counter_;
  std::array<std::size_t, 64> few;
  std::vector<std::size_t> many;
  std::span<std::size_t> sizes(few.data(), std::min(frames.size(), few.size()));
  if (frames.size() > few.size()) {
    many.resize(frames.size());
    sizes = many;
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = frames[i].size();
  auto open = [&](std::size_t i) {
    const auto frame = frames[i];
    opened[i] = !frame_unfit(frame) && key.open(first + i, {}, frame, frame.data());
  };
  helpers_for(frames.size(), split_pays(sizes), open);
}

tamba::Result<ReadStep> secure_file_frame(SecureReceiver& r, std::span<const std::uint8_t> frame,
                                          bool opened) {
  if (!opened) return secure_open_frame(r, frame);
  OpenedSource source(frame.data(), true);
  return SecureReceiver::file(r, frame.size(), frame.size() - noise::kTagLen, source);
}

void FrameChunk::add(std::span<const std::uint8_t> frame) {
  frames.emplace_back(bytes.size(), frame.size());
  bytes.insert(bytes.end(), frame.begin(), frame.end());
}

namespace {
// A frame below this size (a keystroke, an acknowledgement) that comes
// after a larger one ends the chunk: it is opened and handed on without
// waiting for the bulk read behind it. Bulk pieces are never this small.
constexpr std::size_t kChunkEndsAfterBelow = 1024;
}  // namespace

asio::awaitable<bool> secure_read_chunk(FrameTransport& transport, FrameChunk& chunk,
                                        std::size_t max) {
  chunk.clear();
  bool large = false;
  do {
    auto frame = co_await transport.read_frame_view();
    if (!frame || !frame->has_value()) co_return false;
    chunk.add(**frame);
    const bool small = (*frame)->size() < kChunkEndsAfterBelow;
    if (small && large) break;
    large = large || !small;
  } while (chunk.bytes.size() < max && transport.frame_ready());
  co_return true;
}

std::size_t SecureReceiver::plan(const FrameChunk& chunk) {
  const noise::CipherKey& key = keys_->recv;
  instances_.clear();
  plans_.clear();
  // The instance each target adds to now; none yet, or the one that ended.
  constexpr std::ptrdiff_t kUntouched = -2, kEnded = -1;
  std::ptrdiff_t default_at = kUntouched;
  std::unordered_map<std::uint8_t, std::ptrdiff_t> slot_at;
  std::size_t slot_bytes = slot_bytes_;
  std::size_t planned = 0;
  for (const auto& [at, len] : chunk.frames) {
    const std::span<const std::uint8_t> frame(chunk.bytes.data() + at, len);
    if (frame_unfit(frame)) break;
    const std::size_t plain_len = frame.size() - noise::kTagLen;
    if (plain_len == 0) break;
    Plan p;
    p.nonce = counter_ + planned;
    const std::size_t head_bytes = std::min<std::size_t>(2, plain_len);
    if (chunk.opened_ahead && chunk.posted[planned]) {
      // Opening where it lies on the helpers: its bytes are theirs until
      // they are done, its first ones were read before.
      std::memcpy(p.head, chunk.heads[planned].data(), head_bytes);
      p.posted = true;
    } else {
      // The first bytes, not yet authenticated, tell where the rest goes;
      // the frame's tag is checked before anything is filed.
      key.decrypt_at(p.nonce, frame, 0, std::span(p.head, head_bytes));
    }
    const std::uint8_t flags = p.head[0];
    const bool bulk = (flags & FrameFlags::kBulk) != 0;
    if (bulk && plain_len < 2) break;
    if (bulk && plain_len + slot_bytes > kAssemblingMax) break;
    p.head_len = bulk ? 2 : 1;
    p.len = plain_len - p.head_len;
    std::ptrdiff_t& current =
        bulk ? slot_at.try_emplace(p.head[1], kUntouched).first->second : default_at;
    if (current < 0) {
      Instance in;
      in.bulk = bulk;
      in.slot = p.head[1];
      if (current == kUntouched && !bulk) {
        // A message under way goes on in its buffer; a new one takes the
        // buffer when nothing else reads it, as `room` does.
        const bool reusable = assembly_ && assembly_.use_count() == 1;
        in.fresh = assembled_ == 0 && !reusable;
        in.size = assembled_;
      } else if (current == kUntouched) {
        auto it = slots_.find(p.head[1]);
        in.fresh = it == slots_.end() || !it->second.buffer;
        if (it != slots_.end()) in.size = it->second.size;
      } else {
        in.fresh = true;  // its buffer went out with the message that ended
      }
      if (in.fresh) in.size = 0;
      current = static_cast<std::ptrdiff_t>(instances_.size());
      instances_.push_back(std::move(in));
      p.first = true;
    }
    Instance& in = instances_[static_cast<std::size_t>(current)];
    if (in.size + p.len > kEnvelopeMax) break;
    p.instance = static_cast<std::size_t>(current);
    p.offset = in.size;
    in.size += p.len;
    if (bulk) slot_bytes += p.len;
    if ((flags & FrameFlags::kMore) == 0) {
      if (bulk) slot_bytes -= in.size;
      current = kEnded;
    }
    plans_.push_back(p);
    ++planned;
  }
  return planned;
}

void SecureReceiver::rooms(bool bulk) {
  // Room for every message of the kind before anything opens into it.
  for (auto& in : instances_) {
    if (in.bulk != bulk) continue;
    if (in.fresh) {
      in.buffer = reuse();
      room(in.buffer, 0, 1 + in.size);
    } else if (in.bulk) {
      auto& slot = slots_[in.slot];
      room(slot.buffer, 1 + slot.size, 1 + in.size);
      in.buffer = slot.buffer;
    } else {
      room(assembly_, 1 + assembled_, 1 + in.size);
      in.buffer = assembly_;
    }
  }
  for (auto& p : plans_) {
    const Instance& in = instances_[p.instance];
    if (in.bulk == bulk) p.to = in.buffer->bytes.get() + 1 + p.offset;
  }
  // A target's own buffer must not look shared while its frames are filed.
  for (auto& in : instances_)
    if (in.bulk == bulk && !in.fresh) in.buffer.reset();
}

namespace {

// A planned frame, opened already: its first bytes aside, its data where
// it goes. Data asked for elsewhere is decrypted there.
struct PlannedSource final : SecureReceiver::FrameSource {
  const noise::CipherKey& key;
  std::uint64_t nonce;
  std::span<const std::uint8_t> frame;
  const std::uint8_t* head;
  std::size_t head_len;
  const std::uint8_t* placed;
  bool plain;  // the frame holds its plaintext already
  PlannedSource(const noise::CipherKey& k, std::uint64_t n, std::span<const std::uint8_t> f,
                const std::uint8_t* h, std::size_t hl, const std::uint8_t* p, bool pl)
      : key(k), nonce(n), frame(f), head(h), head_len(hl), placed(p), plain(pl) {}
  void data(std::uint8_t* to, std::size_t at, std::size_t n) override {
    if (n == 0) return;
    if (at + n <= head_len) {
      std::memcpy(to, head + at, n);
    } else if (to != placed || at != head_len) {
      if (plain)
        std::memcpy(to, frame.data() + at, n);
      else
        key.decrypt_at(nonce, frame, at, std::span(to, n));
    }
  }
  bool authentic() override { return true; }
};

}  // namespace

tamba::Result<ReadStep> SecureReceiver::file_planned(std::size_t i,
                                                     std::span<const std::uint8_t> frame) {
  const Plan& p = plans_[i];
  // A forged frame is filed the plain way, which refuses it as before.
  if (!p.authentic) return secure_open_frame(*this, frame);
  Instance& in = instances_[p.instance];
  if (p.first && in.fresh) {
    // The message starts in the buffer its frames opened into.
    if (in.bulk) {
      auto& slot = slots_[in.slot];
      if (!slot.buffer) slot.buffer = std::move(in.buffer);
    } else {
      retire(std::move(assembly_));
      assembly_ = std::move(in.buffer);
    }
  }
  PlannedSource source(keys_->recv, p.nonce, frame, p.head, p.head_len, p.to, p.plain);
  return file(*this, frame.size(), frame.size() - noise::kTagLen, source);
}

void SecureReceiver::settle(const FrameChunk& chunk) {
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    Plan& p = plans_[i];
    if (!p.posted) continue;
    p.posted = false;
    p.plain = p.authentic = chunk.opened[i] != 0;
  }
}

void SecureReceiver::open_planned(FrameChunk& chunk, std::span<const std::size_t> which) {
  const noise::CipherKey& key = keys_->recv;
  std::uint8_t* bytes = chunk.bytes.data();
  opening_.clear();
  plan_sizes_.clear();
  for (std::size_t i : which) {
    const auto& p = plans_[i];
    // One whose tag failed on the helpers is filed the plain way, which
    // refuses it.
    if (!p.plain && chunk.opened_ahead && chunk.posted[i]) continue;
    if (!p.plain) {
      opening_.push_back(i);
      plan_sizes_.push_back(chunk.frames[i].second);
    } else if (p.len) {
      // Opened where it lies already: only its data moves into the message.
      std::memcpy(p.to, bytes + chunk.frames[i].first + p.head_len, p.len);
    }
  }
  // Each other frame opens in one pass straight into its message, on
  // helpers where the split pays.
  auto open_one = [&](std::size_t k) {
    auto& p = plans_[opening_[k]];
    const auto [at, len] = chunk.frames[opening_[k]];
    noise::OpenPass pass(key, p.nonce, std::span<const std::uint8_t>(bytes + at, len));
    pass.next(std::span(p.head, p.head_len));
    pass.next(std::span(p.to, p.len));
    p.authentic = pass.finish();
  };
  helpers_for(opening_.size(), split_pays(plan_sizes_), open_one);
}

namespace {

// Files the chunk's frames not filed yet (`filed`) into `out` in order,
// each as the receiver's counter says it is, up to and with the first that
// fails; returns whether none failed.
template <class Filed, class File>
bool file_in_order(const FrameChunk& chunk, std::size_t from, std::vector<OpenedFrame>& out,
                   Filed filed, File file) {
  for (std::size_t i = from; i < chunk.frames.size(); ++i) {
    if (filed(i)) continue;
    const auto [at, len] = chunk.frames[i];
    auto o = file(i, std::span<const std::uint8_t>(chunk.bytes.data() + at, len));
    const bool failed = !o.step;
    out.push_back(std::move(o));
    if (failed) return false;
  }
  return true;
}

// A frame the plan left to the plain way of filing.
tamba::Result<ReadStep> file_unplanned(const FrameChunk& chunk, std::size_t i, SecureReceiver& r,
                                       std::span<const std::uint8_t> frame) {
  if (chunk.opened_ahead) return secure_file_frame(r, frame, chunk.opened[i] != 0);
  return secure_open_frame(r, frame);
}

}  // namespace

bool secure_open_chunk_ahead(const SecureReceiver& r, FrameChunk& chunk, std::uint64_t first,
                             HelpersBatch& batch) {
  const std::size_t n = chunk.frames.size();
  chunk.opened.assign(n, 0);
  chunk.posted.assign(n, 0);
  chunk.heads.resize(n);
  chunk.steps.clear();
  // Each frame's first bytes, unauthenticated, tell whether it is a bulk
  // piece; they serve only to choose what opens where, and to plan the
  // chunk while its bytes are the helpers'.
  bool pieces = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> frame(chunk.bytes.data() + chunk.frames[i].first,
                                              chunk.frames[i].second);
    if (frame_unfit(frame)) continue;
    const std::size_t head_bytes = std::min<std::size_t>(2, frame.size() - noise::kTagLen);
    chunk.heads[i] = {};
    r.keys_->recv.decrypt_at(first + i, frame, 0, std::span(chunk.heads[i].data(), head_bytes));
    pieces = pieces || (head_bytes == 2 && (chunk.heads[i][0] & FrameFlags::kBulk) != 0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto [at, len] = chunk.frames[i];
    if (frame_unfit(std::span<const std::uint8_t>(chunk.bytes.data() + at, len))) continue;
    if (pieces && (chunk.heads[i][0] & FrameFlags::kBulk) == 0) continue;
    chunk.posted[i] = 1;
    chunk.steps.push_back(i);
  }
  auto keys = r.keys_;
  auto open = [keys = std::move(keys), first, bytes = chunk.bytes.data(),
               frames = chunk.frames.data(), opened = chunk.opened.data(),
               steps = chunk.steps.data()](std::size_t k) {
    const std::size_t i = steps[k];
    const std::span<std::uint8_t> frame(bytes + frames[i].first, frames[i].second);
    opened[i] = keys->recv.open(first + i, {}, frame, frame.data());
  };
  chunk.opened_ahead = !chunk.steps.empty() && batch.post(chunk.steps.size(), std::move(open));
  return chunk.opened_ahead;
}

void secure_open_chunk(SecureReceiver& r, FrameChunk& chunk, std::vector<OpenedFrame>& out) {
  out.clear();
  const std::size_t planned = r.plan(chunk);
  r.settle(chunk);
  r.rooms(false);
  r.rooms(true);
  r.staying_.resize(planned);
  for (std::size_t i = 0; i < planned; ++i) r.staying_[i] = i;
  r.open_planned(chunk, r.staying_);
  file_in_order(
      chunk, 0, out, [](std::size_t) { return false; },
      [&](std::size_t i, std::span<const std::uint8_t> frame) {
        auto step = i < planned ? r.file_planned(i, frame) : file_unplanned(chunk, i, r, frame);
        return OpenedFrame{std::move(step), r.received_total(), i};
      });
  // Nothing of this chunk's plan is held on to.
  for (auto& in : r.instances_) in.buffer.reset();
}

void secure_open_chunk_passing(SecureReceiver& r, FrameChunk& chunk, std::vector<OpenedFrame>& out,
                               const std::function<void(std::vector<OpenedFrame>&)>& ahead,
                               HelpersBatch* batch) {
  out.clear();
  const std::uint64_t base = r.counter_;
  const std::size_t planned = r.plan(chunk);
  // The helpers are done with the chunk's posted frames.
  auto settle = [&] {
    if (batch) batch->finish();
    r.settle(chunk);
  };
  // Envelope frames go first when the chunk holds pieces too: those behind
  // a piece pass it, those before it only go on sooner.
  r.passing_.clear();
  r.staying_.clear();
  for (std::size_t i = 0; i < planned; ++i)
    ((r.plans_[i].head[0] & FrameFlags::kBulk) != 0 ? r.staying_ : r.passing_).push_back(i);
  const bool passes = !r.passing_.empty() && !r.staying_.empty();
  if (!passes) r.passing_.clear();
  // Only pieces open ahead beside envelope frames: these open now, while
  // the helpers still open the pieces.
  if (std::any_of(r.passing_.begin(), r.passing_.end(),
                  [&](std::size_t i) { return r.plans_[i].posted; }))
    settle();
  // Plain messages' rooms first: a slot's growing buffer (allocated, faulted
  // in, copied) is no envelope's wait.
  r.rooms(false);
  r.open_planned(chunk, r.passing_);
  // Filed out of place: the counter is set to each frame's own place, as
  // only the plain way of filing (a forged frame's) reads it.
  std::vector<std::uint8_t> filed(chunk.frames.size(), 0);
  std::vector<OpenedFrame> early;
  for (std::size_t i : r.passing_) {
    const auto [at, len] = chunk.frames[i];
    if (!r.plans_[i].authentic) break;  // held in place, with all behind it
    r.counter_ = base + i;
    auto step = r.file_planned(i, std::span<const std::uint8_t>(chunk.bytes.data() + at, len));
    const bool failed = !step;
    early.push_back(OpenedFrame{std::move(step), r.received_total(), i});
    filed[i] = 1;
    if (failed) {
      ahead(early);
      if (batch) batch->finish();
      for (auto& in : r.instances_) in.buffer.reset();
      return;
    }
  }
  if (!early.empty()) ahead(early);
  settle();
  // The rest: the pieces, and whatever was held or not planned. Envelope
  // frames held in place were opened with the passing ones.
  r.rooms(true);
  r.staying_.clear();
  for (std::size_t i = 0; i < planned; ++i) {
    const bool piece = (r.plans_[i].head[0] & FrameFlags::kBulk) != 0;
    if (!filed[i] && (piece || !passes)) r.staying_.push_back(i);
  }
  r.open_planned(chunk, r.staying_);
  const bool whole = file_in_order(
      chunk, 0, out, [&](std::size_t i) { return filed[i] != 0; },
      [&](std::size_t i, std::span<const std::uint8_t> frame) {
        r.counter_ = base + i;
        auto step = i < planned ? r.file_planned(i, frame) : file_unplanned(chunk, i, r, frame);
        return OpenedFrame{std::move(step), r.received_total(), i};
      });
  if (whole) r.counter_ = base + chunk.frames.size();
  for (auto& in : r.instances_) in.buffer.reset();
}

asio::awaitable<tamba::Result<ReadStep>> secure_read_frame(SecureReceiver& receiver) {
  auto frame = co_await receiver.transport().read_frame_view();
  if (!frame) co_return std::move(frame).error();
  if (!frame->has_value()) co_return ReadStep(EndOfStream{});
  co_return secure_open_frame(receiver, **frame);
}

asio::awaitable<tamba::Result<std::optional<Envelope>>> secure_recv_envelope(
    SecureReceiver& receiver) {
  for (;;) {
    auto step = co_await secure_read_frame(receiver);
    if (!step) co_return std::move(step).error();
    if (auto* env = std::get_if<Envelope>(&*step))
      co_return std::optional<Envelope>(std::move(*env));
    if (std::holds_alternative<EndOfStream>(*step)) co_return std::optional<Envelope>();
  }
}

}  // namespace secure
}  // namespace tamba::core
