// The secure channel of a link: every Envelope travels as one or more sealed
// frames, each one Noise transport message whose plaintext starts with a
// flags byte. Nonces are explicit, so the sending half and the receiving
// half live in different tasks without sharing a lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamba-base/error.hpp"
#include "tamba-core/net/secure/frames.hpp"
#include "tamba-core/net/secure/helpers.hpp"
#include "tamba-core/net/secure/noise.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba-proto/wire/wire.hpp"

namespace tamba::core {
namespace secure {

namespace FrameFlags {
inline constexpr std::uint8_t kMore = 0x01;       // more pieces of the same message follow
inline constexpr std::uint8_t kBulk = 0x02;       // a slot byte follows; the piece is that slot's
inline constexpr std::uint8_t kUncounted = 0x04;  // left out of the sent and received totals
}  // namespace FrameFlags

// Noise maximum less the tag and the flags byte.
inline constexpr std::size_t kFramePayloadMax = 65518;
inline constexpr std::size_t kBulkPieceMax = kFramePayloadMax - 1;
inline constexpr std::size_t kEnvelopeMax = 16777216;
inline constexpr std::size_t kReceivedFrameLimit = 65536;  // this size and above is refused
inline constexpr std::size_t kAssemblingMax = 33554432;

using SealedFrame = std::vector<std::uint8_t>;

// An Envelope's encoding with its large byte runs left out: they are sealed
// from where they lie in the envelope, which must outlive their sealing.
class RunsEncoding {
 public:
  // Parts of any stretch of the encoding: the runs and the bytes between.
  static constexpr std::size_t kMaxParts = 1 + 2 * tamba::proto::wire::Skipped::kMax;
  using Parts = std::array<noise::ByteSpan, kMaxParts>;

  // "envelope too large" past `max` bytes.
  tamba::Result<void> encode(const tamba::proto::v1::Envelope& envelope,
                             std::size_t max = kEnvelopeMax);
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Whether some of its bytes lie in the envelope's own runs.
  bool has_runs() const noexcept { return skipped_.count > 0; }
  // The bytes [at, at + len) in order as parts; returns how many. Bit i
  // of `runs`, when given, tells that part i lies in one of the envelope's
  // own byte runs rather than in this encoding.
  std::size_t parts(std::size_t at, std::size_t len, noise::ByteSpan* out,
                    std::uint32_t* runs = nullptr) const noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0, size_ = 0;
  tamba::proto::wire::Skipped skipped_;
};

class SecureSender;
class EnvelopeFrames;
class SealedBatch;
tamba::Result<EnvelopeFrames> secure_seal_envelope(SecureSender& sender,
                                                   const tamba::proto::v1::Envelope& envelope,
                                                   bool counted);

class SecureSender {
 public:
  SecureSender(std::shared_ptr<FrameTransport> transport,
               std::shared_ptr<const noise::TransportKeys> keys)
      : transport_(std::move(transport)), keys_(std::move(keys)) {}

  FrameTransport& transport() noexcept { return *transport_; }
  const std::shared_ptr<FrameTransport>& transport_ptr() const noexcept { return transport_; }
  std::uint64_t send_counter() const noexcept { return counter_; }
  // Bytes of counted ciphertext sealed so far.
  std::uint64_t sent_total() const noexcept { return sent_total_; }

 private:
  friend tamba::Result<void> secure_seal_frame_into(SecureSender&, std::uint8_t,
                                                    std::optional<std::uint8_t>,
                                                    std::span<const std::uint8_t>, SealedFrame&);
  friend tamba::Result<EnvelopeFrames> secure_seal_envelope(SecureSender&,
                                                            const tamba::proto::v1::Envelope&,
                                                            bool);
  friend class EnvelopeFrames;
  friend class SealedBatch;
  std::shared_ptr<FrameTransport> transport_;
  std::shared_ptr<const noise::TransportKeys> keys_;
  std::uint64_t counter_ = 0;
  std::uint64_t sent_total_ = 0;
  RunsEncoding out_;                       // the envelope being sealed
  std::unique_ptr<std::uint8_t[]> frame_;  // the frame EnvelopeFrames hands out
};

// The frames of one Envelope, sealed one at a time into the sender's frame
// buffer from its encoding and the envelope's own large byte runs, so the
// envelope must outlive it. One at a time per sender.
class EnvelopeFrames {
 public:
  // The next sealed frame, valid until the next call; nothing after the last.
  std::optional<std::span<const std::uint8_t>> next();

 private:
  friend tamba::Result<EnvelopeFrames> secure_seal_envelope(SecureSender&,
                                                            const tamba::proto::v1::Envelope&,
                                                            bool);
  EnvelopeFrames(SecureSender& sender, std::size_t length, std::uint8_t base)
      : sender_(&sender), end_(length), base_(base) {}

  SecureSender* sender_;
  std::size_t at_ = 0;  // offset of the next frame's payload in the encoding
  std::size_t end_;
  std::uint8_t base_;
  bool done_ = false;
};

// Frames for one reused buffer, to be written together in one call. A
// frame is staged first (its plaintext is placed, it counts in the sent
// total, it has no nonce yet), then committed (it takes the next send
// nonce, in batch order), then sealed into its place, on several threads
// at once where that pays, and written. Its small bytes are copied where
// they go; large byte runs whose owner the batch holds stay where they lie
// and are sealed from there, so they are read once. Staged frames may still change places;
// committed ones never do, and nothing sealed is opened again. One batch per sender is staged into
// at a time; batches are committed in the order they are written.
class SealedBatch {
 public:
  bool empty() const noexcept { return frames_.empty(); }
  std::size_t bytes() const noexcept { return used_; }
  // Whether it holds a bulk piece (a frame flagged kBulk).
  bool has_bulk() const noexcept {
    return std::any_of(frames_.begin(), frames_.end(), [](const Frame& f) { return f.bulk; });
  }
  // Payload bytes of the bulk pieces it holds.
  std::size_t bulk_bytes() const noexcept {
    std::size_t n = 0;
    for (const Frame& f : frames_) n += f.bulk ? f.len - 2 - noise::kTagLen : 0;
    return n;
  }

  // Stages flags, the slot byte when given, and the payload in parts (at
  // most RunsEncoding::kMaxParts). Parts whose bit is set in `kept` are
  // sealed from where they lie; `owner` keeps them alive until the frame
  // is written or dropped.
  tamba::Result<void> stage_frame_parts(SecureSender& sender, std::uint8_t flags,
                                        std::optional<std::uint8_t> slot,
                                        std::span<const noise::ByteSpan> payload,
                                        std::uint32_t kept = 0,
                                        std::shared_ptr<const void> owner = {});
  // Stages every frame of one Envelope; "envelope too large" past 16 MiB,
  // before anything is staged. `ahead`: every staged envelope's frames go
  // ahead of the staged bulk pieces, so it passes them; envelopes keep
  // their order, and pieces theirs.
  tamba::Result<void> stage_envelope(SecureSender& sender,
                                     const tamba::proto::v1::Envelope& envelope, bool counted,
                                     bool ahead = false);
  // The same, but the batch keeps the envelope while its frames wait, so
  // its large byte runs are sealed from where they lie, not copied first.
  tamba::Result<void> stage_envelope(SecureSender& sender, tamba::proto::v1::Envelope&& envelope,
                                     bool counted, bool ahead = false);
  // Gives the staged frames their send nonces, in order.
  void commit(SecureSender& sender);
  // Gives back the staged frames from the first bulk piece on when frames
  // lie ahead of it, else behind that piece: they move, in order, to the
  // end of `to`, which holds staged frames only.
  void give_back_after_piece(SealedBatch& to);

  // Stages and commits at once.
  tamba::Result<void> add_frame(SecureSender& sender, std::uint8_t flags,
                                std::optional<std::uint8_t> slot,
                                std::span<const std::uint8_t> payload);
  tamba::Result<void> add_frame_parts(SecureSender& sender, std::uint8_t flags,
                                      std::optional<std::uint8_t> slot,
                                      std::span<const noise::ByteSpan> payload);
  tamba::Result<void> add_envelope(SecureSender& sender, const tamba::proto::v1::Envelope& envelope,
                                   bool counted);
  tamba::Result<void> add_envelope(SecureSender& sender, tamba::proto::v1::Envelope&& envelope,
                                   bool counted);

  // Seals the committed frames not sealed yet; `write` does it first.
  void seal();
  // Hands the sealing of the committed frames to the helpers and returns
  // without waiting, so the batch before it is written meanwhile; `seal`
  // and `write` finish it. Until then nothing is staged into the batch; it
  // may be moved. False (nothing handed out) when the split does not pay.
  bool seal_ahead();
  // Writes the frames in order and empties the batch; the first error ends
  // it. Every frame must be committed.
  boost::asio::awaitable<tamba::Result<void>> write(FrameTransport& transport);
  // Drops every frame, keeping the buffer.
  void clear() noexcept;

 private:
  std::uint8_t* room(std::size_t n);
  // `kept`: bit i set, part i stays where it lies.
  void stage(SecureSender& sender, std::uint8_t flags, std::span<const noise::ByteSpan> parts,
             std::uint32_t kept, const std::shared_ptr<const void>& owner);
  tamba::Result<void> stage_encoded(SecureSender& sender, bool counted, bool ahead,
                                    const std::shared_ptr<const void>& owner);
  // The committed frames not sealed yet into todo_, their sizes into sizes_.
  void plan_seal();

  struct Frame {
    std::size_t at = 0, len = 0;  // in the buffer: the plaintext, then room for the tag
    std::uint64_t nonce = 0;
    bool sealed = false;
    bool bulk = false;
    std::uint32_t outside_at = 0, outside_n = 0;  // its parts in `outside_`
    std::shared_ptr<const void> owner;            // of those parts
  };
  // A stretch of a frame's plaintext that stays where it lies.
  struct Outside {
    std::size_t at = 0;  // in the frame's plaintext
    noise::ByteSpan bytes;
  };

  // What sealing one frame reads and writes: storage that stays where it
  // is while the batch moves.
  struct SealJob {
    const noise::CipherKey* key;
    std::uint8_t* buf;
    const std::size_t* todo;  // frame indices
    Frame* frames;
    const Outside* outside;
  };
  SealJob seal_job() noexcept;
  // Seals frame todo[k].
  static void seal_frame(const SealJob& job, std::size_t k) noexcept;

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0, used_ = 0;
  std::vector<Frame> frames_;      // in the order they go out
  std::size_t committed_ = 0;      // frames_ before this have their nonces, ascending by one
  std::vector<std::size_t> todo_;  // scratch of the sealing
  std::vector<std::size_t> sizes_;
  std::vector<std::span<const std::uint8_t>> views_;
  std::vector<Outside> outside_;
  std::shared_ptr<const noise::TransportKeys> keys_;  // of the frames
  // The sealing handed to the helpers; last, so it ends first.
  HelpersBatch ahead_;
};

struct FrameChunk;
struct OpenedFrame;

// The outcome of one received frame.
struct Incomplete {};   // a piece was stored
struct EndOfStream {};  // the transport ended
using ReadStep = std::variant<tamba::proto::v1::Envelope, Incomplete, EndOfStream>;

class SecureReceiver {
 public:
  // Where a frame's plaintext comes from while it is filed.
  struct FrameSource {
    // Plaintext bytes [at, at + n), asked for in order.
    virtual void data(std::uint8_t* to, std::size_t at, std::size_t n) = 0;
    // Whether the frame's tag holds.
    virtual bool authentic() = 0;
  };
  SecureReceiver(std::shared_ptr<FrameTransport> transport,
                 std::shared_ptr<const noise::TransportKeys> keys)
      : transport_(std::move(transport)), keys_(std::move(keys)) {}

  FrameTransport& transport() noexcept { return *transport_; }
  const std::shared_ptr<FrameTransport>& transport_ptr() const noexcept { return transport_; }
  std::uint64_t recv_counter() const noexcept { return counter_; }
  // Bytes of counted ciphertext received so far.
  std::uint64_t received_total() const noexcept { return received_total_; }

 private:
  friend tamba::Result<ReadStep> secure_open_frame(SecureReceiver&, std::span<const std::uint8_t>);
  friend tamba::Result<ReadStep> secure_file_frame(SecureReceiver&, std::span<const std::uint8_t>,
                                                   bool);
  friend void secure_open_ahead(const SecureReceiver&, std::span<const std::span<std::uint8_t>>,
                                std::span<std::uint8_t>);
  friend void secure_open_chunk(SecureReceiver&, FrameChunk&, std::vector<OpenedFrame>&);
  friend bool secure_open_chunk_ahead(const SecureReceiver&, FrameChunk&, std::uint64_t,
                                      HelpersBatch&);
  friend void secure_open_chunk_passing(SecureReceiver&, FrameChunk&, std::vector<OpenedFrame>&,
                                        const std::function<void(std::vector<OpenedFrame>&)>&,
                                        HelpersBatch*);
  // An assembly buffer: a byte of room, then the message's data. Frames
  // open straight into it and decoded Envelopes share it, so it is reused
  // only once nothing decoded from it is left.
  struct MessageBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };
  // A slot's message being assembled.
  struct SlotBuffer {
    std::shared_ptr<MessageBuffer> buffer;
    std::size_t size = 0;
  };
  std::uint8_t* room(std::shared_ptr<MessageBuffer>& buffer, std::size_t kept, std::size_t needed);
  // Files a frame of `frame_size` bytes and `plain_len` bytes of plaintext.
  static tamba::Result<ReadStep> file(SecureReceiver& r, std::size_t frame_size,
                                      std::size_t plain_len, FrameSource& source);
  // Buffers of messages handed out, taken again once nothing reads them,
  // so a stream of messages does not allocate (and fault in) each anew.
  void retire(std::shared_ptr<MessageBuffer> buffer);
  std::shared_ptr<MessageBuffer> reuse();

  std::shared_ptr<FrameTransport> transport_;
  std::shared_ptr<const noise::TransportKeys> keys_;
  std::uint64_t counter_ = 0;
  std::uint64_t received_total_ = 0;
  std::shared_ptr<MessageBuffer> assembly_;
  std::size_t assembled_ = 0;  // data bytes in the default buffer
  std::unordered_map<std::uint8_t, SlotBuffer> slots_;
  std::array<std::shared_ptr<MessageBuffer>, 4> spare_;
  std::size_t slot_bytes_ = 0;  // over all slot buffers

  // Where the frames of a chunk open to, decided before they are opened:
  // each message they add to (an instance) and each frame's place in it.
  struct Instance {
    std::shared_ptr<MessageBuffer> buffer;  // a fresh one, or the target's own
    std::size_t size = 0;                   // data bytes once the chunk is filed
    bool fresh = false;                     // the message starts in this chunk
    bool bulk = false;
    std::uint8_t slot = 0;
  };
  struct Plan {
    std::size_t instance = 0;
    std::size_t offset = 0;  // of its data in the message
    std::size_t len = 0;     // data bytes
    std::uint64_t nonce = 0;
    std::uint8_t head[2] = {};
    std::uint8_t head_len = 1;
    bool first = false;  // the first frame of its instance
    bool authentic = false;
    bool plain = false;   // opened ahead where it lies
    bool posted = false;  // handed to the helpers: known once they are done
    std::uint8_t* to = nullptr;
  };
  // Plans the chunk's frames up to the first one the plain path must file
  // (unfit, refused by a limit); returns how many were planned. Their room
  // is made next, for bulk messages or plain ones.
  std::size_t plan(const FrameChunk& chunk);
  void rooms(bool bulk);
  // Files planned frame `i`, opened already.
  tamba::Result<ReadStep> file_planned(std::size_t i, std::span<const std::uint8_t> frame);
  // Opens planned frames `which` where the split pays; those opened ahead
  // only move their data into the message.
  void open_planned(FrameChunk& chunk, std::span<const std::size_t> which);
  // The helpers are done with the chunk: its posted frames' plans learn
  // whether their tags held.
  void settle(const FrameChunk& chunk);
  std::vector<std::size_t> passing_, staying_, opening_;
  std::vector<Instance> instances_;
  std::vector<Plan> plans_;
  std::vector<std::size_t> plan_sizes_;
};

struct SecureChannel {
  SecureSender sender;
  SecureReceiver receiver;

  static SecureChannel make(std::shared_ptr<FrameTransport> transport, noise::TransportKeys keys) {
    auto shared = std::make_shared<const noise::TransportKeys>(std::move(keys));
    return SecureChannel{SecureSender(transport, shared), SecureReceiver(transport, shared)};
  }
};

// Seals flags, the slot byte when given, and the payload under the next send
// nonce.
tamba::Result<SealedFrame> secure_seal_frame(SecureSender& sender, std::uint8_t flags,
                                             std::optional<std::uint8_t> slot,
                                             std::span<const std::uint8_t> payload);

// The same into `frame`, whose storage is reused.
tamba::Result<void> secure_seal_frame_into(SecureSender& sender, std::uint8_t flags,
                                           std::optional<std::uint8_t> slot,
                                           std::span<const std::uint8_t> payload,
                                           SealedFrame& frame);

// The frames of one Envelope, in the order they must be written; "envelope
// too large" past 16 MiB, before anything is sealed.
tamba::Result<std::vector<SealedFrame>> secure_envelope_frames(
    SecureSender& sender, const tamba::proto::v1::Envelope& envelope, bool counted);

// One bulk piece of a slot's message as a one-frame list; "piece too large"
// past 65,517 bytes.
tamba::Result<std::vector<SealedFrame>> secure_bulk_piece_frame(SecureSender& sender,
                                                                std::uint8_t slot,
                                                                std::span<const std::uint8_t> piece,
                                                                std::uint8_t flags);

// Seals one Envelope frame by frame (see EnvelopeFrames); "envelope too
// large" past 16 MiB, before anything is sealed.
tamba::Result<EnvelopeFrames> secure_seal_envelope(SecureSender& sender,
                                                   const tamba::proto::v1::Envelope& envelope,
                                                   bool counted);

// Seals and writes one Envelope, each frame written before the next is
// sealed; the first error ends it.
boost::asio::awaitable<tamba::Result<void>> secure_send_envelope(
    SecureSender& sender, const tamba::proto::v1::Envelope& envelope, bool counted);

// Writes the frames in order; the first write error ends it. The transport
// must outlive the operation.
boost::asio::awaitable<tamba::Result<void>> secure_send_all(FrameTransport& transport,
                                                            std::vector<SealedFrame> frames);

// Opens one received frame and files its piece.
tamba::Result<ReadStep> secure_open_frame(SecureReceiver& receiver,
                                          std::span<const std::uint8_t> frame);

// Opens received frames where they lie, on several threads at once where
// that pays, each under the nonce it takes in turn from the receiver's next
// one on; `opened[i]` tells whether frame i opened. The receiver does not change:
// each frame is then filed in order with `secure_file_frame`.
void secure_open_ahead(const SecureReceiver& receiver,
                       std::span<const std::span<std::uint8_t>> frames,
                       std::span<std::uint8_t> opened);

// Files the next frame as secure_open_frame does; one that
// secure_open_ahead opened (`opened`) is not opened again.
tamba::Result<ReadStep> secure_file_frame(SecureReceiver& receiver,
                                          std::span<const std::uint8_t> frame, bool opened);

// Frames received together, opened as one piece of work.
struct FrameChunk {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // offset, length
  std::vector<std::span<std::uint8_t>> views;               // scratch of the opening
  std::vector<std::uint8_t> opened;
  // Frames handed to the helpers to open where they lie
  // (secure_open_chunk_ahead): `posted[i]` tells that frame i was,
  // `heads[i]` holds its first bytes, decrypted but not yet authenticated,
  // and once they are done `opened[i]` tells whether its tag held.
  std::vector<std::uint8_t> posted;
  std::vector<std::array<std::uint8_t, 2>> heads;
  std::vector<std::size_t> steps;  // the posted frames
  bool opened_ahead = false;

  void clear() noexcept {
    bytes.clear();
    frames.clear();
    opened_ahead = false;
  }
  void add(std::span<const std::uint8_t> frame);
};

// Empties `chunk`, then reads a frame into it and after it every whole
// frame already received, up to about `max` bytes or a small frame after a
// large one, whichever comes first. False once the stream has ended or a
// read failed; the frames read before are in the chunk.
boost::asio::awaitable<bool> secure_read_chunk(FrameTransport& transport, FrameChunk& chunk,
                                               std::size_t max);

struct OpenedFrame {
  tamba::Result<ReadStep> step;
  std::uint64_t received_total = 0;  // the receiver's counted total after it
  std::size_t index = 0;             // of the frame in its chunk
};

// Hands the opening of the chunk's frames where they lie to the helpers,
// frame i under nonce `first + i`, and returns without waiting: the chunk
// is read while the one before it is filed, and its nonces follow from the
// frames before it. When the chunk holds bulk pieces, only they are handed
// out (each frame's first cipher block tells what it is): its envelope
// frames, which go first, open when it is filed, without waiting for the
// pieces. Once `batch.finish()` returned, or given to
// secure_open_chunk_passing, the chunk is filed by the functions below as
// any other. False (nothing handed out) when there are no helpers.
bool secure_open_chunk_ahead(const SecureReceiver& receiver, FrameChunk& chunk, std::uint64_t first,
                             HelpersBatch& batch);

// Opens the chunk's frames ahead and files them in order into `out`
// (emptied first), up to and with the first that fails.
void secure_open_chunk(SecureReceiver& receiver, FrameChunk& chunk, std::vector<OpenedFrame>& out);

// The same, but when the chunk holds bulk pieces, its envelope frames
// (every frame that is not a piece) go first: they are opened and filed
// first, each under the nonce of its place, and handed to `ahead` before
// the pieces are opened, so a keystroke read among bulk waits for none of
// it, and one read behind pieces passes them. Envelope frames keep their order and
// pieces theirs; an envelope frame that is not genuine, and every one
// behind it, stays in place. `out` then holds the rest in order, up to
// and with the first that fails. When an envelope frame fails, `ahead`
// gets it last and nothing more is filed. `batch`, when given, is the
// chunk's from secure_open_chunk_ahead, not finished yet: it is finished
// once `ahead` had the envelope frames, and always before this returns.
void secure_open_chunk_passing(SecureReceiver& receiver, FrameChunk& chunk,
                               std::vector<OpenedFrame>& out,
                               const std::function<void(std::vector<OpenedFrame>&)>& ahead,
                               HelpersBatch* batch = nullptr);

// Reads and opens one frame. Cancelling it between frames loses nothing, so
// select loops may poll it (that is `secure_recv_poll`).
boost::asio::awaitable<tamba::Result<ReadStep>> secure_read_frame(SecureReceiver& receiver);
inline boost::asio::awaitable<tamba::Result<ReadStep>> secure_recv_poll(SecureReceiver& receiver) {
  return secure_read_frame(receiver);
}

// The next whole Envelope, or nothing when the stream ends ("no more").
boost::asio::awaitable<tamba::Result<std::optional<tamba::proto::v1::Envelope>>>
secure_recv_envelope(SecureReceiver& receiver);

}  // namespace secure
}  // namespace tamba::core
