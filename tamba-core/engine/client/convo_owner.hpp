// The conversations, the computers' session and project lists and the
// project operations waiting for their answer, as one owner on the client
// actor's task. Each step returns what the actor is to do: envelopes with
// the computer they go to, events in order, computers to dial.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/engine/client/convo_msgs.hpp"
#include "tamba-core/engine/client/events.hpp"
#include "tamba-core/session/history/sync.hpp"
#include "tamba-core/session/lists/lists.hpp"

namespace tamba::core::client {

struct ConvoOut {
  std::vector<std::pair<std::string, Envelope>> send;  // device id, envelope, in order
  std::vector<ClientEvent> events;                     // in order
  std::vector<std::string> connect;                    // paired computers to dial
  bool lists_changed = false;  // the computer's stored session list was brought up to date

  void merge(ConvoOut&& other);
};

struct ConvoOwnerEnv {
  history::ConvoSyncEnv sync;       // its `linked` and `next_stream` serve the owner too
  store::sql::Db* store = nullptr;  // known projects
  // Whether the computer is in the link table, and which are.
  std::function<bool(const std::string& device_id)> paired;
  std::function<std::vector<std::string>()> computers;
};

class ConvoOwner {
 public:
  // Without a cache, conversations are kept in memory only.
  ConvoOwner(ConvoOwnerEnv env, std::shared_ptr<history::ConvoCacheShared> cache);

  // Commands.
  ConvoOut open(const msg::OpenConversation& m);
  ConvoOut load_older(std::uint64_t session) { return of(sync_.load_older(session)); }
  // The live session's own conversation followed or not (its computer and
  // session id as the sessions owner has them).
  ConvoOut subscribe(std::uint32_t session, const std::string& device_id,
                     const std::string& session_id, bool on);
  ConvoOut set_background(bool on) { return of(sync_.set_background(on)); }
  // The cache was wiped by the handle: what the views loaded from it goes.
  ConvoOut clear_kept();
  ConvoOut close(std::uint64_t session) { return of(sync_.close(session)); }
  ConvoOut project_op(msg::ProjectOp m);

  // The cache's housekeeping at start; the poll tick.
  ConvoOut start(std::uint64_t now_ms);
  ConvoOut poll_tick() { return of(sync_.poll_tick()); }
  // A new listener: the kept session lists, known projects and kept
  // conversations as they stand.
  ConvoOut resend();
  // Session numbers of the conversation views (closed on a new listener).
  std::vector<std::uint32_t> view_sessions() const;

  // Links.
  ConvoOut link_up(const std::string& device_id) { return of(sync_.link_up(device_id)); }
  void link_down(const std::string& device_id) { sync_.link_down(device_id); }
  // The dropped link's pending project changes, answered as cut off.
  ConvoOut project_changes_cut(const std::string& device_id);
  // Unpaired: its lists, known projects, views and cached conversations go.
  void forget_device(const std::string& device_id);
  // Gone from the local daemon's list: its projects are no longer live.
  void computer_left(const std::string& device_id) { live_projects_.erase(device_id); }

  // What the computer sends. A message on a view's stream; nothing when no
  // view has it.
  std::optional<ConvoOut> take(const std::string& device_id, const Envelope& env) {
    auto out = sync_.take(device_id, env);
    if (!out) return std::nullopt;
    return of(std::move(*out));
  }
  // A SessionList or SessionsChanged, with the computer's open session
  // views; nothing for any other message.
  std::optional<ConvoOut> lists_in(const std::string& device_id, const Envelope& env,
                                   std::span<session_view::SessionView* const> views);
  // The answer to the oldest pending project operation; a stray one is
  // dropped.
  ConvoOut project_result_in(const std::string& device_id, proto::v1::ProjectResult result);
  // AgentEvents on an opened session's own stream.
  ConvoOut session_events(const std::string& device_id, const std::string& session_id,
                          std::uint64_t session, std::uint32_t stream,
                          proto::v1::AgentEvents batch) {
    return of(sync_.session_events(device_id, session_id, session, stream, std::move(batch)));
  }

  void set_client_name(std::string name) { sync_.set_client_name(std::move(name)); }
  const history::ConvoSync& sync() const { return sync_; }
  // The computer's stored session list, as the last list and changes made it.
  std::optional<proto::v1::SessionList> stored_list(const std::string& device_id) const;
  std::size_t pending_projects(const std::string& device_id) const;

 private:
  static ConvoOut of(history::ConvoSyncOut out);
  std::uint32_t stream_take() { return env_.sync.next_stream ? env_.sync.next_stream() : 0; }
  bool linked(const std::string& id) const { return env_.sync.linked && env_.sync.linked(id); }
  bool paired(const std::string& id) const { return env_.paired && env_.paired(id); }
  std::vector<std::string> computers() const {
    return env_.computers ? env_.computers() : std::vector<std::string>{};
  }

  ConvoOwnerEnv env_;
  std::shared_ptr<history::ConvoCacheShared> cache_;
  history::ConvoSync sync_;
  std::map<std::string, lists::ComputerLists> lists_;  // by device id
  // The projects each computer reported on its current run, by device id.
  std::map<std::string, std::vector<proto::v1::Project>> live_projects_;
};

}  // namespace tamba::core::client
