// Messages from the peer, applied to their stream.
#include <algorithm>

#include "tamba-core/net/mux/mux.hpp"

namespace tamba::core {
namespace mux {

namespace {

using tamba::proto::v1::StreamAccept;
using tamba::proto::v1::StreamCredit;

// The receiving direction; true on a violation.
bool on_data(Mux& mux, MuxStream& s, const StreamData& d, bool& send_fin_credit) {
  const std::uint64_t size = d.data.size();
  // An offset past what was received would leave a gap; one below it is a resend and allowed.
  if (size > kStreamPieceMax || d.offset > s.received) return true;
  const std::uint64_t end = d.offset + size;  // no overflow: offset <= received
  // Data may not pass the highest limit granted, and a fin may not put the end before bytes
  // already received.
  if (end > s.grant || (d.fin && end < s.received)) return true;
  if (end > s.received) {
    // Only the unseen tail reaches the reader. With 100 bytes received, a piece at offset 80 of
    // size 50 ends at 130, so 20 bytes are skipped and 30 delivered; a full repeat delivers
    // nothing.
    const std::size_t skip = static_cast<std::size_t>(s.received - d.offset);
    (void)s.reader.send(StreamItem(d.data.slice(skip, static_cast<std::size_t>(end - s.received))));
    s.received = end;
  }
  s.peer_blocked = s.peer_blocked || d.blocked;
  // A resent fin is not delivered to the reader twice.
  if (d.fin && !s.fin_received) {
    s.fin_received = true;
    (void)s.reader.send(StreamItem(StreamFin{}));
    send_fin_credit = true;
  }
  (void)mux;
  return false;
}

void on_credit(MuxStream& s, const StreamCredit& c) {
  s.limit_known = true;
  // Limits only grow, so an older credit cannot take back what was granted.
  s.send_limit = std::max(s.send_limit, c.limit);
  // Only wholly received pieces are dropped. With pieces 0-100 and 100-200 and 150 received, the
  // second stays whole, and on_data at the peer trims the overlap if it is resent.
  while (!s.retained.empty() &&
         s.retained.front().offset + s.retained.front().data.size() <= c.received) {
    s.retained.pop_front();
  }
  // Clamped to send_offset, so a peer cannot acknowledge bytes that were never sent.
  s.acked_offset = std::max(s.acked_offset, std::min(c.received, s.send_offset));
  if (c.fin) s.fin_acked = true;
  s.wake();
}

// True on a violation.
bool on_accept(MuxStream& s, const StreamAccept& a) {
  if (!s.opener) return true;
  // A repeated accept is harmless, since one may be sent again after a resume.
  if (s.accepted) return false;
  s.accepted = true;
  // A credit may have come before the accept; the larger limit wins, so a known 500 survives a
  // window of 200.
  s.send_limit = s.limit_known ? std::max<std::uint64_t>(s.send_limit, a.window) : a.window;
  s.limit_known = true;
  s.wake();
  (void)s.reader.send(StreamItem(StreamAccepted{a.window, a.payload}));
  return false;
}

}  // namespace

bool mux_on_stream_msg(Mux& mux, MuxStream& s, const Envelope& envelope) {
  const auto& body = envelope.body;
  if (const auto* d = body.stream_data()) {
    bool fin_credit = false;
    if (on_data(mux, s, *d, fin_credit)) return true;
    if (fin_credit) mux.send_credit(s);
  } else if (const auto* c = body.stream_credit()) {
    on_credit(s, *c);
    mux.try_pending_end(s);
  } else if (const auto* a = body.stream_accept()) {
    return on_accept(s, *a);
  } else if (const auto* e = body.stream_end()) {
    // The first end wins, and it replaces a local close that was still pending.
    if (!s.end) {
      s.end = *e;
      s.pending_end.reset();
      s.wake();
      (void)s.reader.send(StreamItem(*e));
    }
  }
  return false;
}

void Mux::dispatch(std::uint32_t id, const Envelope& envelope) {
  const auto& body = envelope.body;
  if (!body.stream_data() && !body.stream_credit() && !body.stream_accept() && !body.stream_end())
    return;
  auto s = find(id);
  if (!s) return;
  bool violated;
  {
    std::lock_guard sl(s->mu);
    // A stream that has ended takes nothing more but the acknowledgements.
    if (s->end && !body.stream_credit()) return;
    violated = mux_on_stream_msg(*this, *s, envelope);
    if (violated) violation(*s);
  }
  // The stream's mutex is released before the stream is forgotten or settled.
  if (violated) {
    forget(id);
  } else {
    settle(s);
  }
}

}  // namespace mux
}  // namespace tamba::core
