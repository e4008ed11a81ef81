// The receive loop of a link: it owns the read half of the secure channel,
// spawns the link's sender beside itself, acknowledges what arrives, applies
// the peer's acknowledgements, answers and sends pings, and hands every
// other envelope to the link's owner. Any failure ends the link: the
// sender is aborted and LinkDown reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tamba-core/net/link/ack.hpp"
#include "tamba-core/net/link/events.hpp"
#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/net/secure/channel.hpp"
#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core {
namespace link {

inline constexpr pace::PaceDuration kPingInterval = std::chrono::seconds(5);
// A peer whose last frame is this old is lost.
inline constexpr pace::PaceDuration kReadTimeout = std::chrono::seconds(45);

inline constexpr std::string_view kLinkLogTarget = "tamba_core::link";
inline constexpr std::string_view kOverAckText = "link: acked for more than was sent, closing it";

// The decisions of the loop, apart from its waiting, so they can be driven
// directly (tests, fuzzing). One per link; owned by the loop.
class LinkCore {
 public:
  LinkCore(LinkId id, std::shared_ptr<pace::LinkShared> shared, std::uint64_t received_total,
           pace::PaceInstant now)
      : id_(std::move(id)), shared_(std::move(shared)), ack_(ack_state_new(received_total, now)) {}

  struct Step {
    std::vector<Envelope> send;       // on stream 0, offered to the main input
    std::optional<LinkEvent> report;  // for the owner
    bool end = false;                 // the link must close
  };

  // A frame was opened; `received_total` is the channel's counted total
  // after it. May yield a LinkAck to send at once.
  std::optional<Envelope> on_frame(std::uint64_t received_total, pace::PaceInstant now);
  // A whole envelope arrived (after its frames went through on_frame).
  // `wall_ms` is the wall clock in ms since the Unix epoch.
  Step on_envelope(Envelope envelope, pace::PaceInstant now, std::uint64_t wall_ms);
  // The delayed acknowledgement, when its deadline has come.
  Envelope on_ack_due(std::uint64_t received_total, pace::PaceInstant now);
  static Envelope ping(std::uint64_t wall_ms);
  // Whether on_envelope would only hand it to the owner.
  static bool forwarded(const Envelope& envelope);

  const AckState& ack() const noexcept { return ack_; }
  const LinkId& id() const noexcept { return id_; }

 private:
  LinkId id_;
  std::shared_ptr<pace::LinkShared> shared_;
  AckState ack_;
};

// One opened frame as the reader hands it on: its size, the counted total
// after it, and the envelope it completed, unless that went to the owner
// from the reader already.
struct LinkArrival {
  std::size_t bytes = 0;
  std::uint64_t received_total = 0;
  std::optional<Envelope> envelope;
};

struct LinkReaderState;

// The receive half of a link, apart from its loop: a reader and an opener
// on strands of their own read the frames, open them (on helpers where
// that pays) and hand them on chunk by chunk. Bulk is read while the chunk
// before it is filed, and starts opening on the helpers once it is read;
// a small chunk read while the opener is idle the reader opens itself,
// sparing a wake-up. What is read ahead of the loop is bounded by bytes.
// While the loop has handled everything earlier, envelopes for the owner
// go to it from there. Dropping it aborts both tasks; `stop` also waits
// for them.
class LinkReader {
 public:
  LinkReader(const rt::Executor& ex, secure::SecureReceiver rx, LinkId id, LinkReport report);
  LinkReader(LinkReader&&) noexcept;
  LinkReader& operator=(LinkReader&&) noexcept;
  ~LinkReader();

  // Arrivals in order; closed at the end of the stream or after the first
  // frame that failed, once what came before it was taken.
  rt::Receiver<std::vector<LinkArrival>>& arrivals() noexcept;
  // A list the loop has handled: its bytes leave the read-ahead and the
  // list is used again.
  void handled(std::vector<LinkArrival>& list);
  // To the owner, one at a time with the reader's; none after link_down.
  void report(LinkEvent event);
  // The loop is ending: the reader hands nothing more to the owner.
  void end();
  // Tells the owner LinkDown, once.
  void link_down();
  void abort() noexcept;
  // Aborts both tasks and waits until neither reads nor opens.
  rt::Task<> stop();

 private:
  std::unique_ptr<LinkReaderState> st_;
};

struct LinkTaskArgs {
  LinkId id;
  secure::SecureChannel channel;
  pace::LinkInputs inputs;
  // Does not keep the main input open; the loop's own LinkAck, Ping and
  // Pong go through it without waiting, and are dropped when it is full.
  rt::WeakBoundedSender<Envelope> main;
  LinkReport report;
  rt::Clock* clock = &rt::system_clock();
};

// The link's receive loop (`client_link_pace_task`). Its sender runs
// beside it on the same strand and seals and writes what it takes; the
// frame reader and the opener run on strands of their own, so reading and
// opening overlap each other and the loop's own work, and opening never
// holds up an acknowledgement or a credit the loop sends. Bulk is read
// while the chunk before it opens; a small chunk read while the opener is
// idle the reader opens itself. While the loop has nothing earlier,
// envelopes for the owner are handed on from there, sparing the loop's
// wake-up. Ends with LinkDown.
rt::Task<> client_link_pace_task(LinkTaskArgs args);

}  // namespace link
}  // namespace tamba::core
