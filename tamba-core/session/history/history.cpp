/*
 * Carries the state of one conversation view from Attach through subscription to stored and older
 * events. The window records which sequence numbers are loaded, the cache holds what earlier runs
 * stored, and the outstanding queue counts requests for older events. Storing a batch updates the
 * conversation, then the cache, then the window, and only then decides on the next background
 * fill, because that decision reads all of them. The functions send nothing themselves and take
 * the cache as a pointer that may be null.
 */
#include "tamba-core/session/history/history.hpp"

#include <algorithm>

namespace tamba::core::history {
namespace {

namespace v1 = proto::v1;

template <class F>
Envelope on_stream(std::uint32_t stream, F fill) {
  Envelope e;
  e.stream = stream;
  fill(e.body);
  return e;
}

Envelope older_msg(std::uint32_t stream, std::uint64_t before, std::uint32_t limit) {
  return on_stream(stream, [&](Envelope::Body& b) {
    b.set_agent_older(v1::AgentOlder{before, limit});
  });
}

// The cached ranges of the view's session, when its row holds the view's
// conversation.
std::vector<convo::SeqRange> cached_ranges(const ConvoView& v, convo::ConvoCache* cache) {
  // Sequence numbers mean something only within one conversation, so a row of another conversation
  // counts as having no ranges.
  if (!cache || v.conversation.empty()) return {};
  auto row = convo::convo_read_conv(*cache, v.device_id, v.session_id);
  if (!row || row->conversation != v.conversation) return {};
  return convo::convo_block_ranges(*cache, v.device_id, v.session_id);
}

// fill_done is left alone; a caller that changes the conversation clears it separately.
void forget_memory(ConvoView& v) {
  v.window = {};
  v.outstanding.clear();
}

}  // namespace

ConvoView convo_view_new(std::string device_id, std::string session_id, std::uint32_t stream,
                         std::optional<std::uint64_t> session_number, convo::ConvoCache* cache,
                         rt::Random& random) {
  ConvoView v;
  v.device_id = std::move(device_id);
  v.session_id = std::move(session_id);
  v.stream = stream;
  v.session_number = session_number;
  v.client_instance = random.next_u64();
  if (cache) {
    if (auto row = convo::convo_read_conv(*cache, v.device_id, v.session_id))
      v.conversation = row->conversation;
  }
  return v;
}

Envelope convo_attach_msg(ConvoView& v, std::string_view client_name, std::uint32_t device_kind,
                          rt::Clock::TimePoint now) {
  // Starts the 30-second wait in convo_attach_due, which keeps a second Attach from following at
  // once.
  v.attach_sent_at = now;
  return on_stream(v.stream, [&](Envelope::Body& b) {
    v1::Attach a;
    a.session_id = v.session_id;
    a.client_name = std::string(client_name);
    a.client_instance = v.client_instance;
    // A kind of 3 is passed on; every other value is sent as 2.
    a.client_kind = device_kind == 3 ? 3 : 2;
    a.size_mode = 1;
    a.agent_only = true;
    b.set_attach(std::move(a));
  });
}

Envelope convo_on_attached(ConvoView& v, convo::ConvoCache* cache) {
  v.attached = true;
  v.attach_sent_at.reset();
  v.retry_at.reset();
  // The later of the two ends wins: with a window up to 120 and a newest cached block up to 150,
  // events after 150 are asked for. With neither, 0 is sent and the conversation is left out, as
  // there is no position in it to name.
  std::uint64_t after = v.window.known ? v.window.last : 0;
  if (const auto ranges = cached_ranges(v, cache); !ranges.empty()) {
    after = std::max(after, ranges.back().last);
  }
  return on_stream(v.stream, [&](Envelope::Body& b) {
    v1::AgentSubscribe s;
    s.after = after;
    s.tail = static_cast<std::uint32_t>(kConvoPage);
    if (after != 0) s.conversation = v.conversation;
    b.set_agent_subscribe(std::move(s));
  });
}

void convo_on_refused(ConvoView& v, rt::Clock::TimePoint now) {
  v.attached = false;
  v.attach_sent_at.reset();
  forget_memory(v);
  v.retry_at = now + (v.session_number
                          ? std::chrono::duration_cast<rt::Clock::Duration>(kConvoRetryOpened)
                          : std::chrono::duration_cast<rt::Clock::Duration>(kConvoRetryBackground));
}

bool convo_attach_due(const ConvoView& v, rt::Clock::TimePoint now) {
  if (v.attached) return false;
  // An Attach unanswered for 30 seconds is treated as lost. At 29 seconds this still refuses; at
  // 30 the retry time alone decides.
  if (v.attach_sent_at && now - *v.attach_sent_at < kConvoAttachStale) return false;
  return !v.retry_at || now >= *v.retry_at;
}

// Requests go one at a time, each starting from the oldest cached event. If the cache starts at
// 401 and the conversation at 1, this asks for up to 200 events before 401. Once those are stored,
// the next call starts from the new oldest one.
std::optional<Envelope> convo_fill_due(ConvoView& v, convo::ConvoCache* cache,
                                       std::uint32_t stream) {
  if (!cache || !v.fill_allowed || !v.window.known || v.fill_done || !v.outstanding.empty() ||
      v.conversation.empty()) {
    return std::nullopt;
  }
  const auto ranges = cached_ranges(v, cache);
  const auto row = convo::convo_read_conv(*cache, v.device_id, v.session_id);
  // A missing row or a host_first of 0 both count as a conversation that starts at 1.
  const std::uint64_t conversation_first = std::max<std::uint64_t>(row ? row->host_first : 1, 1);
  if (ranges.empty() || ranges.front().first <= conversation_first) {
    v.fill_done = true;
    return std::nullopt;
  }
  v.outstanding.push_back(true);
  return older_msg(stream, ranges.front().first, kConvoFillLimit);
}

ConvoStored convo_store_events(ConvoView& v, convo::ConvoCache* cache, v1::AgentEvents batch,
                               std::optional<std::uint32_t> older_stream) {
  // The queue holds no request ids, so an older batch is taken to answer the request that has
  // waited longest.
  if (batch.older && !v.outstanding.empty()) v.outstanding.pop_front();
  if (batch.conversation != v.conversation) {
    // Another conversation in the same session: start afresh.
    v.conversation = batch.conversation;
    forget_memory(v);
    v.fill_done = false;
    if (cache) convo::convo_reset(*cache, v.device_id, v.session_id, v.conversation, nullptr);
  }
  // The window code below reads front and back as the lowest and highest sequence numbers.
  std::sort(batch.events.begin(), batch.events.end(),
            [](const v1::AgentEvent& a, const v1::AgentEvent& b) { return a.seq < b.seq; });
  if (cache && !batch.events.empty()) {
    const std::optional<std::uint64_t> host_first =
        batch.first != 0 ? std::optional(batch.first) : std::nullopt;
    convo::convo_append_events(*cache, v.device_id, v.session_id, v.conversation, batch.events,
                               host_first);
  }
  if (!batch.events.empty()) {
    // Only an older batch, or the first one, may move the lower end. With a window of 101 to 200,
    // an older batch 51 to 100 gives 51 to 200, and a newer batch up to 210 then moves only the
    // upper end.
    if (batch.older || !v.window.known) {
      v.window.first = v.window.known ? std::min(v.window.first, batch.events.front().seq)
                                      : batch.events.front().seq;
    }
    v.window.last = std::max(v.window.known ? v.window.last : 0, batch.events.back().seq);
    v.window.known = true;
  }

  ConvoStored out;
  out.page.more = batch.more;
  out.page.reset = batch.reset;
  out.page.first = batch.first;
  out.page.status = batch.status;
  out.page.older = batch.older;
  out.page.conversation = v.conversation;
  // A newer batch of 40 events leaves room for 260 from the cache, placed ahead of it so that the
  // page stays in order.
  if (!batch.older && cache && !batch.events.empty() && batch.events.size() < kConvoPage) {
    // Fill the page from the cache so the interface gets a whole one.
    auto before =
        convo::convo_read_range(*cache, v.device_id, v.session_id, batch.events.front().seq,
                                kConvoPage - batch.events.size());
    if (!before.empty()) v.window.first = std::min(v.window.first, before.front().seq);
    out.page.events = std::move(before);
  }
  for (auto& e : batch.events) out.page.events.push_back(std::move(e));
  // Must come last: it looks at the ranges just stored and at the queue after the answered request
  // has left it.
  out.fill = convo_fill_due(v, cache, older_stream.value_or(v.stream));
  return out;
}

ConvoOlder convo_load_older(ConvoView& v, convo::ConvoCache* cache,
                            std::optional<std::uint32_t> older_stream) {
  ConvoOlder out;
  // Without a window there is no point to read back from. The empty page is reported only while
  // the view is unattached.
  if (!v.window.known) {
    out.report_empty = !v.attached;
    return out;
  }
  if (cache) {
    out.cached =
        convo::convo_read_range(*cache, v.device_id, v.session_id, v.window.first, kConvoPage);
    // The window moves first, so the request continues where the cache ended: from 500, cached
    // events 400 to 499 lead to a request before 400.
    if (!out.cached.empty()) v.window.first = out.cached.front().seq;
  }
  const bool at_start = v.window.first <= 1;
  if (out.cached.size() < kConvoPage && !at_start) {
    if (v.attached || older_stream) {
      // False marks a request made by the user rather than by the background fill.
      v.outstanding.push_back(false);
      out.request = older_msg(older_stream.value_or(v.stream), v.window.first,
                              static_cast<std::uint32_t>(kConvoPage));
    } else if (out.cached.empty()) {
      // Nothing cached and no way to ask. The window is dropped, to be set again by the next open
      // that finds cached events or by the next batch.
      v.outstanding.clear();
      v.window.known = false;
      out.report_empty = true;
    }
  }
  return out;
}

}  // namespace tamba::core::history
