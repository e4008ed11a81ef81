/*
 * Drives the local end of one stream for code that writes, reads, credits and closes it. Writes
 * spend the credit in the shared MuxStream and keep each piece in its retained list, while reads
 * take items from a channel filled as peer messages are dispatched. What the reader reports as
 * consumed turns into new credit for the peer. Stream state is touched under the stream's mutex,
 * and waiting and settling happen outside it.
 */
#include "tamba-core/net/mux/handle.hpp"

#include <algorithm>

namespace tamba::core {
namespace mux {

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    // The stream held so far must be ended before its pointers are overwritten.
    release();
    mux_ = std::move(other.mux_);
    stream_ = std::move(other.stream_);
    reader_ = std::move(other.reader_);
    early_ = std::move(other.early_);
  }
  return *this;
}

StreamHandle::~StreamHandle() { release(); }

void StreamHandle::release() {
  // A null stream_ marks a handle that was moved from or already released, so a second release
  // does nothing.
  if (!stream_) return;
  auto s = std::move(stream_);
  auto mux = std::move(mux_);
  reader_ = {};
  {
    std::lock_guard sl(s->mu);
    if (!s->released) {
      s->released = true;
      // The peer is told "cancelled" only if no end exists or is pending; a close still waiting
      // for acknowledgements is left to finish.
      if (!s->end && !s->pending_end) {
        s->end = stream_cancelled();
        Envelope e;
        e.body.set_stream_end(*s->end);
        mux->send_control(s->id, std::move(e));
      }
      s->wake();
    }
  }
  // The callback is copied under mu_ but called after both locks are dropped. The stream is
  // settled here unless the callback returns true.
  std::function<bool(std::uint32_t)> report;
  {
    std::lock_guard ml(mux->mu_);
    report = mux->release_report_;
  }
  if (!report || !report(s->id)) mux->settle(s);
}

rt::Task<tamba::Result<void, StreamError>> StreamHandle::write(Bytes bytes) {
  // These copies keep the stream and mux alive across the waits, even if the handle is released
  // meanwhile; the write then fails with the recorded end.
  auto s = stream_;
  auto mux = mux_;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::optional<rt::WatchReceiver<std::uint64_t>> wait;
    {
      std::lock_guard sl(s->mu);
      if (s->end) co_return stream_error_of(*s->end);
      if (s->pending_end) co_return stream_error_of(*s->pending_end);
      if (!s->limit_known || s->send_offset >= s->send_limit) {
        // Subscribing while the mutex is held means a credit arriving before the wait below is not
        // missed.
        wait = s->notifier.subscribe();
      } else {
        const std::uint64_t credit = s->send_limit - s->send_offset;
        const std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>({bytes.size() - at, credit, kStreamPieceMax}));
        StreamData d;
        d.data = bytes.slice(at, piece);
        d.offset = s->send_offset;
        // Marks the piece that uses up the credit: with 10 bytes of credit and 25 left to write, a
        // 10-byte piece is flagged, so the peer may widen its window.
        d.blocked = piece == credit;
        s->retained.push_back(d);
        s->send_offset += piece;
        at += piece;
        // On a suspended stream the piece is only retained; resume_one sends it on the next link.
        if (!s->suspended) mux->send_data(s->id, d);
      }
    }
    if (wait) co_await wait->changed();
  }
  co_return tamba::Result<void, StreamError>();
}

tamba::Result<void, StreamError> StreamHandle::finish() {
  std::lock_guard sl(stream_->mu);
  if (stream_->end) return stream_error_of(*stream_->end);
  if (stream_->fin_sent) return {};
  stream_->fin_sent = true;
  if (!stream_->suspended) mux_->send_fin(*stream_);
  return {};
}

void StreamHandle::consumed(std::uint64_t count) {
  MuxStream& s = *stream_;
  std::lock_guard sl(s.mu);
  s.consumed = std::min(s.consumed + count, s.received);
  // Credit goes out in steps of a quarter window. With a window of 100, consuming 25 bytes raises
  // the grant to 125; if the peer was blocked and at most 25 received bytes are unread, the window
  // first doubles to 200 (capped) and the grant becomes 225.
  const std::uint64_t quarter = s.window / 4;
  if (s.consumed - s.credited < quarter || quarter == 0) return;
  if (s.peer_blocked && s.received - s.consumed <= quarter && s.window < kStreamWindowMax)
    s.window = std::min(s.window * 2, kStreamWindowMax);
  s.peer_blocked = false;
  s.credited = s.consumed;
  s.grant = std::max(s.grant, s.consumed + s.window);
  mux_->send_credit(s);
}

void StreamHandle::close(StreamEnd end) {
  MuxStream& s = *stream_;
  std::lock_guard sl(s.mu);
  if (s.end || s.pending_end) return;
  // From here on write fails with this end, though the end itself waits for try_pending_end.
  s.pending_end = std::move(end);
  if (!s.fin_sent && !s.retained.empty()) {
    s.fin_sent = true;
    if (!s.suspended) mux_->send_fin(s);
  }
  mux_->try_pending_end(s);
}

rt::Task<StreamItem> StreamHandle::recv() {
  if (!early_.empty()) {
    StreamItem item = std::move(early_.front());
    early_.pop_front();
    co_return item;
  }
  auto item = co_await reader_.recv();
  if (!item) co_return StreamItem(stream_link_closed());
  co_return std::move(*item);
}

std::optional<StreamItem> StreamHandle::try_recv() {
  if (!early_.empty()) {
    StreamItem item = std::move(early_.front());
    early_.pop_front();
    return item;
  }
  return reader_.try_recv();
}

rt::Task<tamba::Result<Bytes, StreamError>> StreamHandle::open_result() {
  std::deque<StreamItem> early;
  for (;;) {
    auto item = co_await reader_.recv();
    if (!item) co_return stream_error_of(stream_link_closed());
    if (auto* a = std::get_if<StreamAccepted>(&*item)) {
      // Items that came before the accept are handed over here, and recv drains them ahead of the
      // channel to keep their order.
      early_ = std::move(early);
      co_return a->payload;
    }
    if (auto* e = std::get_if<StreamEnd>(&*item)) co_return stream_error_of(*e);
    early.push_back(std::move(*item));  // kept for recv
  }
}

rt::Task<tamba::Result<Bytes, StreamError>> StreamHandle::result() {
  for (;;) {
    StreamItem item = co_await recv();
    if (auto* e = std::get_if<StreamEnd>(&item)) {
      if (e->error.empty() && e->error_code.empty()) co_return e->payload;
      co_return stream_error_of(*e);
    }
    // Without this the peer would run out of credit once the window was filled.
    if (auto* data = std::get_if<Bytes>(&item)) consumed(data->size());
  }
}

}  // namespace mux
}  // namespace tamba::core
