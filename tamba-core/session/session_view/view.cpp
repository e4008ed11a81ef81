/*
 * Applies wire messages to one SessionView and builds the envelopes that answer them. Attached
 * drops acknowledged input, sends the rest again and renews a wanted subscription. A snapshot
 * replaces the terminal, and output must then continue exactly at `output_offset`, or the view
 * attaches again from there. A resize waits until the output reaches its offset, so snapshot,
 * output and control state each try to apply the pending one.
 */
#include "tamba-core/session/session_view/view.hpp"

#include <algorithm>

#include "tamba-core/runtime/log/log.hpp"
#include "tamba-proto/payload/payload.hpp"

namespace tamba::core::session_view {
namespace {

namespace v1 = proto::v1;
constexpr std::string_view kLogTarget = "tamba_core::session_view";

template <class F>
Envelope on_stream(const SessionView& v, F fill) {
  Envelope e;
  e.stream = v.stream;
  fill(e.body);
  return e;
}

// The caller passes the id, so input sent again after a new attach keeps its first one.
Envelope input_msg(const SessionView& v, std::uint64_t id, const proto::Bytes& data) {
  return on_stream(v, [&](Envelope::Body& b) {
    v1::Input in;
    in.id = id;
    in.data = data;
    b.set_input(std::move(in));
  });
}

Envelope resize_msg(const SessionView& v) {
  const auto size = session_size_to_announce(v);
  return on_stream(v, [&](Envelope::Body& b) {
    v1::Resize r;
    r.rows = size.first;
    r.cols = size.second;
    r.mode = static_cast<std::int32_t>(v.size_mode);
    b.set_resize(r);
  });
}

// Acknowledgements are cumulative: 7 drops ids 1 to 7 and keeps 8. Ids start at 1, so 0 drops
// nothing.
void drop_acked(SessionView& v, std::uint64_t upto) {
  std::erase_if(v.pending_inputs, [&](const auto& p) { return p.first <= upto; });
  v.unacked_count = v.pending_inputs.size();
}

// Caps instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
std::uint16_t clamp16(std::uint32_t n) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 0xffff));
}

std::string text_of(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

void restore(SessionView& v, const v1::Snapshot& s) {
  term::TermSnapshot snap;
  snap.rows = clamp16(s.rows);
  snap.cols = clamp16(s.cols);
  snap.screen = text_of(s.screen);
  snap.title = s.title;
  snap.tail = s.scrollback_continues;
  snap.band_top = clamp16(s.region_top);
  snap.band_bottom = clamp16(s.region_bottom);
  snap.scrolled_back = s.region_back;
  auto history = proto::snapshot_history_unpack(s);
  if (history) {
    for (const auto& line : history->scrollback) snap.history.push_back(text_of(line));
    for (const auto& line : history->region_history) snap.region_history.push_back(text_of(line));
  } else {
    // Unreadable history costs only the scrolled-off lines; the screen is still restored.
    log::warn(kLogTarget, "snapshot history: " + history.error().to_string());
  }
  v.terminal = term::term_restore(snap, kSessionHistoryLines, v.clock);
  // The next output must begin at this offset, so it moves together with the terminal.
  v.output_offset = s.seq;
  session_apply_pending_resize(v);
}

void control_state(SessionView& v, const v1::ControlState& cs, SessionMsgResult& out) {
  v.control_known = true;
  v.you_control = cs.you_control;
  v.controller_name = cs.controller ? cs.controller->name : std::string();
  v.controller_kind = cs.controller ? static_cast<std::uint32_t>(cs.controller->kind) : 0;
  const std::uint16_t rows = clamp16(cs.rows), cols = clamp16(cs.cols);
  // Remembers the reported size, which session_size_to_announce returns in mode 1.
  auto own = [&] {
    v.own_rows = rows;
    v.own_cols = cols;
  };
  // Without control the reported size is always remembered. With control it is remembered in mode
  // 1 when `size` is 0, and in any mode when `size` is neither 0 nor 2.
  if (!cs.you_control) {
    v.size_forced = false;
    v.size_set_elsewhere = cs.size != 0;
    own();
  } else if (cs.size == 0) {
    v.size_forced = v.size_mode != 1;
    v.size_set_elsewhere = false;
    if (v.size_mode == 1) own();
  } else {
    v.size_forced = cs.size == 2;
    v.size_set_elsewhere = true;
    if (cs.size != 2) own();
  }
  v.local_active = cs.local_active;
  // Replaces a resize still waiting. With `output_offset` 900 and `seq` 1000, the terminal keeps
  // its old size until 100 more bytes are replayed.
  v.pending_resize = PendingResize{cs.seq, rows, cols};
  session_apply_pending_resize(v);
  // Announces only a difference: a view asking for 40x120 answers a reported 24x80. In mode 1 a
  // non-zero size was just taken over, so the two match and nothing is sent.
  if (cs.you_control && cs.size == 0 && session_size_to_announce(v) != std::pair{rows, cols}) {
    out.send.push_back(resize_msg(v));
  }
  out.screen_changed = true;
  out.status_changed = true;
}

}  // namespace

SessionView session_view_new(std::string device_id, std::string session_id, std::uint32_t stream,
                             std::string client_name, std::uint32_t device_kind, std::uint16_t rows,
                             std::uint16_t cols, bool want_control, std::uint32_t size_mode,
                             rt::Random& random) {
  SessionView v;
  v.device_id = std::move(device_id);
  v.session_id = std::move(session_id);
  v.stream = stream;
  v.client_name = std::move(client_name);
  v.client_kind = device_kind == 3 ? 3 : 2;
  v.requested_rows = rows;
  v.requested_cols = cols;
  v.want_control = want_control;
  v.size_mode = size_mode;
  // Drawn once per view, so every later attach carries the same value.
  v.client_instance = random.next_u64();
  return v;
}

std::pair<std::uint16_t, std::uint16_t> session_size_to_announce(const SessionView& v) {
  if (v.size_mode == 1 && v.own_rows != 0 && v.own_cols != 0) return {v.own_rows, v.own_cols};
  return {v.requested_rows, v.requested_cols};
}

Envelope session_attach_msg(SessionView& v) {
  // Input is queued from here until Attached arrives; sent at once, it could go out a second time
  // with the pending ones.
  v.attached = false;
  const auto size = session_size_to_announce(v);
  return on_stream(v, [&](Envelope::Body& b) {
    v1::Attach a;
    a.session_id = v.session_id;
    a.client_name = v.client_name;
    a.client_instance = v.client_instance;
    a.client_kind = static_cast<std::int32_t>(v.client_kind);
    a.rows = size.first;
    a.cols = size.second;
    a.size_mode = static_cast<std::int32_t>(v.size_mode);
    // Once a screen exists, a new attach asks for the control last held; before that, for what the
    // creator of the view wanted.
    a.want_control = v.terminal ? v.you_control : v.want_control;
    a.resume = v.terminal != nullptr;
    a.resume_seq = v.output_offset;
    a.features = {"packed_history", "ghostty_vt=" + std::string(kSessionKitVersion)};
    a.reclaim = v.reclaim;
    b.set_attach(std::move(a));
  });
}

// Queued before the `attached` check, so input typed while detached is kept, and a sent piece
// stays until it is acknowledged.
std::optional<Envelope> session_send_input(SessionView& v, proto::Bytes data) {
  const std::uint64_t id = v.next_input_id++;
  v.pending_inputs.emplace_back(id, std::move(data));
  v.unacked_count = v.pending_inputs.size();
  if (!v.attached) return std::nullopt;  // goes out after the next Attached
  return input_msg(v, id, v.pending_inputs.back().second);
}

// Only encodes; nothing is queued or sent. Before the first snapshot a scratch terminal in its
// initial state does the encoding.
std::string session_key_input(SessionView& v, const term::TermKeyEvent& key) {
  if (v.terminal) return term::term_encode_key(*v.terminal, key);
  auto scratch = term::term_new(24, 80, 0, v.clock);
  return term::term_encode_key(*scratch, key);
}

std::vector<Envelope> session_resize_msgs(SessionView& v, bool take, bool polite) {
  // An explicit request clears the flag, so later attaches no longer carry it.
  v.reclaim = false;
  std::vector<Envelope> out;
  if (take) out.push_back(resize_msg(v));
  out.push_back(on_stream(v, [&](Envelope::Body& b) {
    v1::ControlRequest r;
    r.take = take;
    r.polite = take && polite;
    b.set_control_request(r);
  }));
  return out;
}

std::optional<Envelope> session_size_mode_set(SessionView& v, std::uint32_t mode) {
  if (mode == v.size_mode) return std::nullopt;
  // Stored even without control, so the next resize or attach announces it.
  v.size_mode = mode;
  if (!v.you_control) return std::nullopt;
  return resize_msg(v);
}

std::optional<Envelope> session_subscribe_msg(SessionView& v, bool subscribe) {
  // Remembered while detached too: session_handle_msg subscribes when Attached arrives.
  v.subscribe_wanted = subscribe;
  if (!v.attached) return std::nullopt;
  return on_stream(v, [&](Envelope::Body& b) {
    v1::AgentSubscribe s;
    s.tail = kSessionSubscribeTail;
    if (subscribe) {
      s.after = v.after_seq;
      // A non-zero `after_seq` belongs to one conversation, so that conversation is named with it.
      if (v.after_seq != 0) s.conversation = v.conversation;
    } else {
      s.stop = true;
    }
    b.set_agent_subscribe(std::move(s));
  });
}

std::optional<Envelope> session_agent_action(SessionView& v, std::uint64_t request_id,
                                             v1::AgentAction action) {
  // Unlike input and subscriptions, an action is not kept for later: nullopt means it was dropped.
  if (!v.attached) return std::nullopt;
  action.id = request_id;
  return on_stream(v, [&](Envelope::Body& b) { b.set_agent_action(std::move(action)); });
}

bool session_has_feature(const SessionView& v, std::string_view name) {
  return std::find(v.features.begin(), v.features.end(), name) != v.features.end();
}

void session_apply_pending_resize(SessionView& v) {
  // Due once the offset is reached: with `at_offset` 1000, 999 waits and 1000 applies.
  if (!v.pending_resize || v.output_offset < v.pending_resize->at_offset) return;
  if (v.terminal) {
    // Set before the resize, so that it holds for this one.
    v.terminal->reflow = session_has_feature(v, "reflow");
    term::term_resize(*v.terminal, v.pending_resize->rows, v.pending_resize->cols);
  }
  v.pending_resize.reset();
}

SessionMsgResult session_handle_msg(SessionView& v, const Envelope& envelope) {
  SessionMsgResult out;
  const auto& body = envelope.body;
  if (const auto* a = body.attached()) {
    // Must come before the resend below, or input the computer already took would be typed twice.
    drop_acked(v, a->input_acked);
    log::debug(
        kLogTarget, "attached",
        {{"session", v.session_id}, {"acked", a->input_acked}, {"unacked", v.unacked_count}});
    v.attached = true;
    if (a->session) {
      v.features = a->session->features;
      // Once a control state has arrived, it outranks the controller named in Attached.
      if (!v.control_known) {
        v.controller_name = a->session->controller ? a->session->controller->name : "";
        v.controller_kind =
            a->session->controller ? static_cast<std::uint32_t>(a->session->controller->kind) : 0;
      }
    }
    for (const auto& [id, data] : v.pending_inputs) out.send.push_back(input_msg(v, id, data));
    // Dereferencing is sound because `attached` was set above; the call returns nullopt only while
    // detached.
    if (v.subscribe_wanted) out.send.push_back(*session_subscribe_msg(v, true));
    out.status_changed = true;
  } else if (const auto* s = body.snapshot()) {
    restore(v, *s);
    out.screen_changed = true;
  } else if (const auto* o = body.output()) {
    // At offset 500, output starting at 480 is refused just like output starting at 520.
    if (o->seq != v.output_offset || !v.terminal) {
      // A gap or output before any screen: ask again from what we hold.
      out.send.push_back(session_attach_msg(v));
      return out;
    }
    auto bytes = proto::output_payload_unpack(*o);
    // The offset stays put, so the next output shows up as a gap and triggers a new attach.
    if (!bytes) return out;
    term::term_update(
        *v.terminal, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Counts unpacked bytes, not the size on the wire.
    v.output_offset += bytes->size();
    session_apply_pending_resize(v);
    out.screen_changed = true;
  } else if (const auto* ack = body.input_ack()) {
    drop_acked(v, ack->id);
    out.status_changed = true;
    out.input_rejected = ack->rejected;
  } else if (const auto* cs = body.control_state()) {
    control_state(v, *cs, out);
  } else if (const auto* end = body.session_ended()) {
    // -1 stands for no exit code, so the reason is reported; 0 gives "exit 0".
    out.ended = end->exit_code == -1 ? end->reason : "exit " + std::to_string(end->exit_code);
  } else if (const auto* err = body.error()) {
    if (err->code == 3) {
      out.gone = true;
    } else if (err->code == 8) {
      // Input is queued again until the next Attached.
      v.attached = false;
      out.attachment_lost = true;
    } else {
      out.ended = err->message;
    }
  } else if (const auto* ev = body.agent_events()) {
    // An older page is passed on without moving the resume position, which follows the newest
    // events.
    if (!ev->older) {
      // Without this, a new conversation at 5 would stay behind the old one's 90, since the
      // maximum is taken below.
      if (ev->reset || ev->conversation != v.conversation) v.after_seq = 0;
      v.conversation = ev->conversation;
      for (const auto& e : ev->events) v.after_seq = std::max(v.after_seq, e.seq);
    }
    out.agent_events = *ev;
  } else if (const auto* r = body.agent_action_result()) {
    out.action_result = *r;
  }
  return out;
}

bool ReattachTiming::on_attached() {
  const bool changed = !live;
  live = true;
  deadline.reset();
  lost_at.reset();
  delay = kFirst;
  return changed;
}

// Losses in a row wait 150, 300, 600, 1200, 2400, 4800, then 5000 ms. `lost_at` keeps the first
// loss until on_attached clears it.
bool ReattachTiming::on_lost(rt::Clock::TimePoint now) {
  if (!lost_at) lost_at = now;
  deadline = now + delay;
  delay = std::min(delay * 2, kMax);
  const bool changed = live;
  live = false;
  return changed;
}

}  // namespace tamba::core::session_view
