// The client's conversation views as one owner: opening a conversation,
// paging back, the messages of the views' streams, links coming and going
// and the poll tick. The client actor owns it and calls it on its task;
// each call returns what to send to which computer and what to report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-core/session/history/history.hpp"

namespace tamba::core::history {

// The cache is shared with the API layer, which reads and clears it; every
// use holds the mutex.
struct ConvoCacheShared {
  std::mutex mu;
  std::optional<convo::ConvoCache> cache;
};

struct ConvoPageEvent {
  std::uint64_t session_number = 0;
  proto::v1::AgentEvents events;
  bool from_cache = false;
};
struct ConvoEndedEvent {
  std::uint64_t session_number = 0;
  std::string text;  // "ended" after SessionEnded, "gone" after an error
};

// A computer's kept conversations: its cached ones, newest first, each
// described by the computer's own record when it still lists the session.
struct ConvoKeptEvent {
  std::string device_id;
  std::vector<proto::v1::SessionInfo> sessions;
};

struct ConvoSyncOut {
  std::vector<std::pair<std::string, Envelope>> send;  // device id, envelope
  std::vector<ConvoPageEvent> pages;
  std::vector<ConvoEndedEvent> ended;
  std::vector<ConvoKeptEvent> kept;
};

struct ConvoSyncEnv {
  std::string client_name;
  std::uint32_t device_kind = 2;
  rt::Clock* clock = &rt::system_clock();
  rt::Random* random = &rt::system_random();
  // Whether the computer's link is live now; nothing goes to one without.
  std::function<bool(const std::string& device_id)> linked;
  // The client's stream counter, for views made without a caller's stream.
  std::function<std::uint32_t()> next_stream;
};

class ConvoSync {
 public:
  // Without a cache, views work from memory alone.
  ConvoSync(ConvoSyncEnv env, std::shared_ptr<ConvoCacheShared> cache);

  // Finds or creates the view of (device, session) for the session number,
  // reports its cached tail and attaches when the link is live.
  ConvoSyncOut open(std::uint64_t session_number, std::string device_id, std::string session_id,
                    std::uint32_t stream);
  // Events before the loaded window: the cache's at once, the rest asked.
  ConvoSyncOut load_older(std::uint64_t session_number);
  // A new link: the due subscription work of the computer's views.
  ConvoSyncOut link_up(const std::string& device_id);
  // The computer's link went: its views wait for the next one.
  void link_down(const std::string& device_id);
  // A message on one of the views' streams; nothing when no view of that
  // computer has the stream.
  std::optional<ConvoSyncOut> take(const std::string& device_id, const Envelope& env);
  // Retries that are due, then the subscription work of every computer.
  ConvoSyncOut poll_tick();
  // The user closed the session number: its view detaches and goes.
  ConvoSyncOut close(std::uint64_t session_number);
  // An unpaired computer: its views and its cached conversations go.
  void forget_device(const std::string& device_id);

  // The computer's last reported live and ended sessions: the cache rows
  // and views of its agent sessions are brought in line, views of sessions
  // no longer live are detached, and its kept conversations are reported.
  ConvoSyncOut sessions_reported(const std::string& device_id,
                                 std::vector<proto::v1::SessionInfo> sessions,
                                 std::vector<proto::v1::SessionInfo> ended);
  // Background filling on or off for every view; every computer's views
  // are brought in line again.
  ConvoSyncOut set_background(bool on);
  // The kept conversations were wiped: the views forget what they had
  // loaded from them.
  void clear_kept();
  // The computer's kept conversations, reported (with a cache only).
  ConvoSyncOut trim_memory(const std::string& device_id);
  // AgentEvents on an opened terminal session's own stream: applied to the
  // conversation view of that session (made when there is none), with
  // background fills asked on the same stream.
  ConvoSyncOut session_events(const std::string& device_id, const std::string& session_id,
                              std::uint64_t session_number, std::uint32_t stream,
                              proto::v1::AgentEvents batch);
  void set_client_name(std::string name) { env_.client_name = std::move(name); }

  const std::vector<ConvoView>& views() const { return views_; }
  bool waiting(std::uint64_t session_number) const { return waiting_.count(session_number) != 0; }
  bool background() const { return background_; }

 private:
  ConvoView* find(const std::string& device_id, std::uint32_t stream);
  void attach(ConvoView& v, ConvoSyncOut& out);
  void work(const std::string& device_id, ConvoSyncOut& out);
  void end_view(std::size_t at, std::string text, ConvoSyncOut& out);
  bool live(const std::string& device_id) const { return env_.linked && env_.linked(device_id); }
  // The view of (device, session), made when there is none: on `stream`,
  // else on one of the client's.
  ConvoView& view_of(const std::string& device_id, const std::string& session_id,
                     std::optional<std::uint32_t> stream,
                     std::optional<std::uint64_t> session_number, convo::ConvoCache* cache,
                     bool* made = nullptr);
  void reset_device(const std::string& device_id, ConvoSyncOut& out);
  void trim(const std::string& device_id, ConvoSyncOut& out);
  std::uint32_t take_stream() { return env_.next_stream ? env_.next_stream() : own_stream_++; }

  struct Reported {
    std::vector<proto::v1::SessionInfo> sessions;
    std::vector<proto::v1::SessionInfo> ended;
  };

  ConvoSyncEnv env_;
  std::shared_ptr<ConvoCacheShared> cache_;
  std::vector<ConvoView> views_;
  // Session number -> (device id, since): an answer is awaited.
  std::map<std::uint64_t, std::pair<std::string, rt::Clock::TimePoint>> waiting_;
  std::map<std::string, Reported> reported_;  // by device id
  bool background_ = true;
  std::uint32_t own_stream_ = 0x4000'0000;
};

}  // namespace tamba::core::history
