#include "tamba-core/net/mux/mux.hpp"

#include "tamba-core/net/mux/handle.hpp"

namespace tamba::core {
namespace mux {

Open stream_open_request(std::string service, Bytes payload) {
  Open open;
  open.window = kStreamWindow;
  open.service = std::move(service);
  open.payload = std::move(payload);
  return open;
}

std::shared_ptr<Mux> Mux::create(rt::Clock& clock, bool data_on_second) {
  return std::shared_ptr<Mux>(new Mux(clock, data_on_second));
}

tamba::Result<StreamHandle> Mux::open_stream(std::uint32_t id, Open open) {
  if (id == 0) return tamba::Error("stream 0 belongs to the link");
  auto [to_reader, reader] = rt::unbounded_channel<StreamItem>();
  auto s = std::make_shared<MuxStream>(id, std::move(to_reader));
  Envelope request;
  request.stream = id;
  const std::uint32_t window = open.window;
  request.body.set_open(std::move(open));
  {
    std::lock_guard sl(s->mu);
    s->opener = true;
    s->window = window;
    s->grant = window;
    s->open_request = request;
    std::lock_guard ml(mu_);
    if (streams_.contains(id)) return tamba::Error("stream " + std::to_string(id) + " is in use");
    // Without a link the stream waits for the next Resume, which sends the Open.
    s->suspended = !link_.has_value();
    streams_.emplace(id, s);
  }
  send_control(id, std::move(request));
  return StreamHandle(shared_from_this(), std::move(s), std::move(reader));
}

void Mux::set_link(MuxLink link, std::uint64_t link_id, std::uint64_t generation) {
  std::lock_guard ml(mu_);
  link_ = std::move(link);
  link_id_ = link_id;
  generation_ = generation;
}

bool Mux::has_link() const {
  std::lock_guard ml(mu_);
  return link_.has_value();
}

void Mux::send_control(std::uint32_t id, Envelope envelope) {
  envelope.stream = id;
  std::optional<rt::BoundedSender<Envelope>> main;
  {
    std::lock_guard ml(mu_);
    if (link_) main = link_->main.upgrade();
  }
  if (main) (void)main->try_send(std::move(envelope));
}

void Mux::send_data(std::uint32_t id, const StreamData& piece) {
  Envelope envelope;
  envelope.stream = id;
  envelope.body.set_stream_data(piece);
  std::optional<rt::Sender<Envelope>> input;
  {
    std::lock_guard ml(mu_);
    if (link_) input = data_on_second_ ? link_->second.upgrade() : link_->bulk.upgrade();
  }
  if (input) (void)input->send(std::move(envelope));
}

void Mux::send_credit(MuxStream& s) {
  Envelope e;
  auto& c = e.body.set_stream_credit({});
  c.limit = s.grant;
  c.received = s.received;
  c.fin = s.fin_received;
  send_control(s.id, std::move(e));
}

void Mux::send_fin(MuxStream& s) {
  StreamData fin;
  fin.fin = true;
  fin.offset = s.send_offset;
  send_data(s.id, fin);
}

void Mux::try_pending_end(MuxStream& s) {
  if (!s.pending_end || s.end || s.suspended || !s.retained.empty()) return;
  if (s.fin_sent && !s.fin_acked) return;
  s.end = std::move(*s.pending_end);
  s.pending_end.reset();
  Envelope e;
  e.body.set_stream_end(*s.end);
  send_control(s.id, std::move(e));
  s.wake();
}

void Mux::end_locally(MuxStream& s, const StreamEnd& end) {
  if (!s.end) s.end = end;
  s.pending_end.reset();
  (void)s.reader.send(StreamItem(end));
  s.wake();
}

void Mux::violation(MuxStream& s) {
  const StreamEnd end = stream_violated();
  Envelope e;
  e.body.set_stream_end(end);
  send_control(s.id, std::move(e));
  end_locally(s, end);
}

void Mux::settle(const std::shared_ptr<MuxStream>& s) {
  bool done;
  {
    std::lock_guard sl(s->mu);
    done = s->released && s->end.has_value();
  }
  if (done) forget(s->id);
}

void Mux::forget(std::uint32_t id) {
  std::shared_ptr<MuxStream> s;
  {
    std::lock_guard ml(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  StreamEnd end;
  {
    std::lock_guard sl(s->mu);
    end = s->end ? *s->end : stream_cancelled();
    if (!s->end) s->end = end;
    s->reader = {};  // the local reader sees the channel close
    s->retained.clear();
    s->wake();
  }
  const auto now = clock_.now();
  std::lock_guard ml(mu_);
  while (!gone_.empty() && now - gone_.front().at > kGoneKeep) gone_.pop_front();
  while (gone_.size() >= kGoneMax) gone_.pop_front();
  gone_.push_back(Gone{now, id, std::move(end)});
}

void Mux::forget_if_done(std::uint32_t id) {
  if (auto s = find(id)) settle(s);
}

void Mux::set_release_report(std::function<bool(std::uint32_t)> report) {
  std::lock_guard ml(mu_);
  release_report_ = std::move(report);
}

std::shared_ptr<MuxStream> Mux::find(std::uint32_t id) const {
  std::lock_guard ml(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::size_t Mux::stream_count() const {
  std::lock_guard ml(mu_);
  return streams_.size();
}

std::size_t Mux::gone_count() const {
  std::lock_guard ml(mu_);
  return gone_.size();
}

std::vector<std::shared_ptr<MuxStream>> Mux::snapshot() const {
  std::lock_guard ml(mu_);
  std::vector<std::shared_ptr<MuxStream>> out;
  out.reserve(streams_.size());
  for (const auto& [id, s] : streams_) out.push_back(s);
  return out;
}

}  // namespace mux
}  // namespace tamba::core
