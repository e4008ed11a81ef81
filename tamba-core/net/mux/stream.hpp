// One multiplexed stream's state: credit in both directions, the pieces
// sent and not yet acknowledged, half-close flags and the end. Guarded by
// its own mutex; writers wait on its notifier, never holding the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "tamba-core/net/mux/stream_end.hpp"
#include "tamba-core/net/wire_types.hpp"
#include "tamba-core/runtime/rt/channel.hpp"

namespace tamba::core {
namespace mux {

inline constexpr std::size_t kStreamPieceMax = 32768;
inline constexpr std::uint32_t kStreamWindow = 262144;  // what openers announce
inline constexpr std::uint64_t kStreamWindowMax = 4194304;

// What the local reader gets, in order.
struct StreamAccepted {
  std::uint32_t window = 0;
  Bytes payload;
};
struct StreamFin {};
using StreamItem = std::variant<StreamAccepted, Bytes, StreamFin, StreamEnd>;

struct MuxStream {
  MuxStream(std::uint32_t stream_id, rt::Sender<StreamItem> to_reader)
      : id(stream_id), reader(std::move(to_reader)) {}

  const std::uint32_t id;
  std::mutex mu;
  rt::WatchSender<std::uint64_t> notifier{0};  // bumped whenever a writer may go on

  // ---- guarded by mu ----
  bool limit_known = false;
  std::uint64_t send_limit = 0;
  std::deque<StreamData> retained;  // sent, not yet acknowledged
  std::uint64_t acked_offset = 0;
  std::uint64_t send_offset = 0;
  std::uint64_t received = 0;
  std::uint64_t consumed = 0;
  std::uint64_t credited = 0;
  std::uint64_t grant = 0;
  std::uint64_t window = 0;
  bool fin_sent = false;
  bool fin_acked = false;
  bool fin_received = false;
  bool peer_blocked = false;
  bool opener = false;
  bool accepted = false;
  bool suspended = false;
  bool released = false;
  std::optional<StreamEnd> end;
  std::optional<StreamEnd> pending_end;
  std::optional<Envelope> open_request;  // the Open, kept for a link change
  rt::Sender<StreamItem> reader;         // emptied once the stream is forgotten

  void wake() const { notifier.send(notifier.get() + 1); }
};

}  // namespace mux
}  // namespace tamba::core
