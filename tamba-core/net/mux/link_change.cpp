// Link loss and the Resume exchange on the next link.
#include <algorithm>

#include "tamba-core/net/mux/mux.hpp"

namespace tamba::core {
namespace mux {

using tamba::proto::v1::StreamGone;
using tamba::proto::v1::StreamState;

void Mux::suspend_all() {
  {
    std::lock_guard ml(mu_);
    link_.reset();
  }
  for (const auto& s : snapshot()) {
    std::lock_guard sl(s->mu);
    // Writes continue while suspended as far as credit reaches, but their pieces are only
    // retained.
    s->suspended = true;
  }
}

Resume Mux::resume_build() {
  Resume out;
  for (const auto& s : snapshot()) {
    std::lock_guard sl(s->mu);
    StreamState& st = out.streams.emplace_back();
    st.id = s->id;
    st.received = s->received;
    st.fin = s->fin_received;
    // The peer takes this as its send limit in resume_one, which makes up for credits lost with
    // the old link.
    st.limit = s->grant;
    st.opener = s->opener;
    st.accepted = s->accepted;
  }
  std::sort(out.streams.begin(), out.streams.end(),
            [](const StreamState& a, const StreamState& b) { return a.id < b.id; });
  std::lock_guard ml(mu_);
  for (const Gone& g : gone_) {
    StreamGone& gone = out.gone.emplace_back();
    gone.id = g.id;
    gone.end = g.end;
  }
  return out;
}

bool Mux::resume_one(MuxStream& s, const Resume& peer) {
  s.suspended = false;
  // Three cases follow: the peer still has the stream, remembers that it ended, or knows nothing
  // of it.
  auto live = std::find_if(peer.streams.begin(), peer.streams.end(),
                           [&](const StreamState& st) { return st.id == s.id; });
  if (live != peer.streams.end()) {
    if (!s.opener && s.accepted && !live->accepted && s.open_request)
      send_control(s.id, *s.open_request);
    // A zero limit on a stream not yet accepted says nothing, so writers keep waiting for the
    // accept or a credit.
    if (s.accepted || live->limit > 0) s.limit_known = true;
    s.send_limit = std::max(s.send_limit, live->limit);
    // What the peer already has is dropped first, so that only the rest is sent again below.
    while (!s.retained.empty() &&
           s.retained.front().offset + s.retained.front().data.size() <= live->received) {
      s.retained.pop_front();
    }
    s.acked_offset = std::max(s.acked_offset, std::min(live->received, s.send_offset));
    if (live->fin) s.fin_acked = true;
    for (const StreamData& piece : s.retained) send_data(s.id, piece);
    // The fin follows the retained data, because on_data rejects pieces that start beyond what was
    // received.
    if (s.fin_sent && !s.fin_acked) send_fin(s);
    send_credit(s);
    // Writers waiting for credit must look again, as the limit may have risen without a credit
    // message.
    s.wake();
    try_pending_end(s);
    return false;
  }
  auto gone = std::find_if(peer.gone.begin(), peer.gone.end(),
                           [&](const StreamGone& g) { return g.id == s.id; });
  if (gone != peer.gone.end()) {
    end_locally(s, gone->end ? *gone->end : StreamEnd{});
    return true;
  }
  // The open request may have been lost with the old link, so an unaccepted stream is opened again
  // rather than ended.
  if (s.opener && !s.accepted) {
    if (s.open_request) send_control(s.id, *s.open_request);
    return false;
  }
  // The stream had been accepted or was opened by the peer, so a peer that no longer knows it
  // cannot continue it.
  end_locally(s, stream_peer_forgot());
  return true;
}

void Mux::resume_apply(const Resume& peer) {
  for (const auto& s : snapshot()) {
    bool forgotten_by_peer = false;
    {
      std::lock_guard sl(s->mu);
      // Streams that are not suspended have nothing to replay, and applying the same Resume twice
      // does not resend their data.
      if (!s->suspended) continue;
      forgotten_by_peer = resume_one(*s, peer);
    }
    // A stream that goes on is forgotten only once released and ended, so
    // a reader never mistakes a local end for a closed link.
    if (forgotten_by_peer) {
      forget(s->id);
    } else {
      settle(s);
    }
  }
}

void Mux::fail_all(const StreamEnd& end) {
  for (const auto& s : snapshot()) {
    {
      std::lock_guard sl(s->mu);
      // An end already recorded is kept, so the reader does not get a second, different one.
      if (!s->end) end_locally(*s, end);
    }
    settle(s);
  }
}

}  // namespace mux
}  // namespace tamba::core
