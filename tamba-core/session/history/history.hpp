// Conversation views: an agent-only attachment per session whose agent
// conversation this device shows, the subscription protocol that brings
// its events, and the conversation cache under it, so a history opens at
// once and only missing events travel. Operations return the envelopes to
// send; the client actor sends them while the computer's link is live.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-core/session/convo/cache.hpp"

namespace tamba::core::history {

using proto::v1::Envelope;

inline constexpr std::uint64_t kConvoPage = 300;
inline constexpr std::uint32_t kConvoFillLimit = 200;
inline constexpr auto kConvoRetryOpened = std::chrono::milliseconds{500};
inline constexpr auto kConvoRetryBackground = std::chrono::seconds{3};
inline constexpr auto kConvoAttachStale = std::chrono::seconds{30};

struct ConvoWindow {
  bool known = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

struct ConvoView {
  std::string device_id;
  std::string session_id;
  std::string conversation;
  std::uint32_t stream = 0;
  std::uint64_t client_instance = 0;
  std::optional<std::uint64_t> session_number;
  bool attached = false;
  std::optional<rt::Clock::TimePoint> attach_sent_at;
  std::optional<rt::Clock::TimePoint> retry_at;
  ConvoWindow window;
  std::deque<bool> outstanding;  // one per AgentOlder in flight; true for background fills
  bool fill_done = false;
  bool fill_allowed = true;
};

// The conversation id comes from the cache row when the cache knows the
// session.
ConvoView convo_view_new(std::string device_id, std::string session_id, std::uint32_t stream,
                         std::optional<std::uint64_t> session_number, convo::ConvoCache* cache,
                         rt::Random& random = rt::system_random());

// The agent-only Attach; notes when it went out.
Envelope convo_attach_msg(ConvoView& v, std::string_view client_name, std::uint32_t device_kind,
                          rt::Clock::TimePoint now);

// On Attached: the subscription for what is newer than the window and the
// newest cached block.
Envelope convo_on_attached(ConvoView& v, convo::ConvoCache* cache);
// On Error 8: unattached, memory dropped, retry after 0.5 s for an opened
// session and 3 s otherwise.
void convo_on_refused(ConvoView& v, rt::Clock::TimePoint now);

// Whether the view's Attach is to go out now: not attached, nothing in
// flight for less than 30 s, no retry pending (or the retry is due).
bool convo_attach_due(const ConvoView& v, rt::Clock::TimePoint now);

// A batch applied to the view and the cache: the page to report, and a
// background fill request when the cached history starts later than the
// conversation.
struct ConvoStored {
  proto::v1::AgentEvents page;  // events, with more, reset, first and status passed on
  std::optional<Envelope> fill;
};
// The background fill's next AgentOlder on `stream` when the cached
// history starts later than the conversation; otherwise the fill is marked
// finished. Nothing while an older request is out or the window is unknown.
std::optional<Envelope> convo_fill_due(ConvoView& v, convo::ConvoCache* cache,
                                       std::uint32_t stream);

// `older_stream` carries AgentOlder: the session's own stream while its
// view is attached and subscribed, else the conversation view's.
ConvoStored convo_store_events(ConvoView& v, convo::ConvoCache* cache, proto::v1::AgentEvents batch,
                               std::optional<std::uint32_t> older_stream = std::nullopt);

// Older events asked for by the user: what the cache holds before the
// window at once, and an AgentOlder when more is needed.
struct ConvoOlder {
  convo::AgentEvents cached;
  std::optional<Envelope> request;
  bool report_empty = false;  // nothing older anywhere: an empty page
};
ConvoOlder convo_load_older(ConvoView& v, convo::ConvoCache* cache,
                            std::optional<std::uint32_t> older_stream = std::nullopt);

}  // namespace tamba::core::history
