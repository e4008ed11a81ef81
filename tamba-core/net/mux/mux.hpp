// The stream multiplexer of one paired computer: any number of byte
// streams over its link, each with credit-based flow control, ordered
// delivery, half-close and an end. Streams outlive the link: while there is
// none they are suspended and keep what they sent, and the next link's
// Resume exchange lets each go on where the peer left off, or end.
//
// Lock order: a stream's mutex, then the Mux's; nothing is awaited under
// either.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tamba-core/net/mux/stream.hpp"
#include "tamba-core/net/wire_types.hpp"
#include "tamba-core/runtime/rt/channel.hpp"
#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core {
namespace mux {

inline constexpr std::chrono::seconds kGoneKeep{60};
inline constexpr std::size_t kGoneMax = 1024;

// The current link's inputs (those of its paced sender), held weakly so
// the multiplexer never keeps a dead link open.
struct MuxLink {
  rt::WeakBoundedSender<Envelope> main;
  rt::WeakSender<Envelope> second;
  rt::WeakSender<Envelope> bulk;
};

class StreamHandle;

// The Open of a stream to `service`, announcing the usual receive window.
Open stream_open_request(std::string service, Bytes payload);

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // `data_on_second` sends StreamData on the link's second input instead
  // of its bulk input.
  static std::shared_ptr<Mux> create(rt::Clock& clock, bool data_on_second = false);

  // Registers stream `id` (not 0, not in use) and sends its Open; the
  // handle waits for the accept with `StreamHandle::open_result`.
  tamba::Result<StreamHandle> open_stream(std::uint32_t id, Open open);

  // Link changes. `set_link` installs the new link's inputs; streams stay
  // suspended until the peer's Resume is applied.
  void set_link(MuxLink link, std::uint64_t link_id, std::uint64_t generation);
  void suspend_all();                     // mux_suspend_all; the link is gone
  Resume resume_build();                  // mux_resume_build
  void resume_apply(const Resume& peer);  // mux_resume_apply
  void fail_all(const StreamEnd& end);    // mux_fail_all

  // Routes an incoming StreamAccept, StreamData, StreamCredit or StreamEnd;
  // a message for an unknown stream is dropped.
  void dispatch(std::uint32_t id, const Envelope& envelope);

  void forget(std::uint32_t id);
  void forget_if_done(std::uint32_t id);

  // Who keeps the stream table: told of every stream whose local handle
  // was dropped, it calls forget_if_done on its own task. Without one, or
  // when the report is not taken (false), the releasing thread settles the
  // stream itself.
  void set_release_report(std::function<bool(std::uint32_t)> report);

  // For tests and the fuzzer.
  std::size_t stream_count() const;
  std::size_t gone_count() const;
  std::shared_ptr<MuxStream> find(std::uint32_t id) const;

 private:
  friend class StreamHandle;

  // The Open of a stream to `service`, announcing the usual receive window.
  Open stream_open_request(std::string service, Bytes payload);
  friend bool mux_on_stream_msg(Mux&, MuxStream&, const Envelope&);
  struct Gone {
    rt::Clock::TimePoint at;
    std::uint32_t id;
    StreamEnd end;
  };

  Mux(rt::Clock& clock, bool data_on_second) : clock_(clock), data_on_second_(data_on_second) {}

  // Control messages go on the main input without waiting; dropped with no
  // link or a full input. Data goes on the chosen unbounded input.
  void send_control(std::uint32_t id, Envelope envelope);
  void send_data(std::uint32_t id, const StreamData& piece);
  bool has_link() const;

  // Under the stream's lock.
  void send_credit(MuxStream& s);
  void send_fin(MuxStream& s);
  void try_pending_end(MuxStream& s);
  void end_locally(MuxStream& s, const StreamEnd& end);  // the reader gets it too
  void violation(MuxStream& s);
  // True when the resume ended the stream (the peer forgot it).
  bool resume_one(MuxStream& s, const Resume& peer);

  // Runs after the stream's lock is released.
  void settle(const std::shared_ptr<MuxStream>& s);
  std::vector<std::shared_ptr<MuxStream>> snapshot() const;

  rt::Clock& clock_;
  const bool data_on_second_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
  std::deque<Gone> gone_;
  std::optional<MuxLink> link_;
  std::uint64_t link_id_ = 0;
  std::uint64_t generation_ = 0;
  std::function<bool(std::uint32_t)> release_report_;
};

// Applies one message to a stream (under its lock); true when it broke the
// flow-control rules.
bool mux_on_stream_msg(Mux& mux, MuxStream& stream, const Envelope& envelope);

}  // namespace mux
}  // namespace tamba::core
