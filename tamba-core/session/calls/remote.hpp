// The requesting side of remote calls and streams inside the client actor:
// admission (paired, linked, feature, stream slots), call ids and the
// pending calls, the queue of requests waiting for a link, and what link
// changes and unpairing do to them. Everything here runs on the actor's
// task; requesters hold only a one-shot receiver and a deadline.
//
// Operations take the computer's remote state (nullptr when it is not in
// the link table) and return what the actor must send and report; replies
// to requesters are answered here directly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/net/mux/handle.hpp"
#include "tamba-core/runtime/rt/channel.hpp"
#include "tamba-core/runtime/rt/clock.hpp"
#include "tamba-core/session/calls/errors.hpp"

namespace tamba::core::calls {

using proto::v1::Call;
using proto::v1::Reply;

inline constexpr std::size_t kRemoteStreamsMax = 64;
inline constexpr auto kRemoteGrace = std::chrono::seconds{20};

// A stream the actor admitted; the requester waits for its accept.
struct RemoteOpened {
  mux::StreamHandle stream;
  std::uint8_t lane = 2;
};

using RemoteReplyResult = Result<Reply, RemoteError>;
using RemoteStreamResult = Result<RemoteOpened, RemoteError>;
using RemoteFeaturesResult = Result<std::vector<std::string>, RemoteError>;

struct RemoteCallRequest {
  std::string device_id;
  Call call;
  std::string feature;
  rt::OneshotSender<RemoteReplyResult> reply;
};
struct RemoteStreamRequest {
  std::string device_id;
  Open open;
  std::string feature;
  rt::OneshotSender<RemoteStreamResult> reply;
};
struct RemoteFeaturesRequest {
  std::string device_id;
  rt::OneshotSender<RemoteFeaturesResult> reply;
};
using RemoteRequest = std::variant<RemoteCallRequest, RemoteStreamRequest, RemoteFeaturesRequest>;

// Answers a request of any kind with an error.
void remote_fail(RemoteRequest& request, const RemoteError& error);

struct PendingCall {
  bool sent = false;
  std::uint64_t generation = 0;  // the link's, when sent
  std::uint64_t link = 0;        // the link it went out on (see RemoteComputer::link)
  Call call;
  rt::OneshotSender<RemoteReplyResult> reply;
};

// Client-wide counters: a call takes the id after adding one; a stream
// takes the current number, which grows only when a stream is created.
struct RemoteCounters {
  std::uint64_t call_id = 0;
  std::uint32_t stream = 1;
};

// One computer's remote state, kept in its link entry.
struct RemoteComputer {
  explicit RemoteComputer(std::string id, rt::Clock& clock);

  std::string device_id;
  std::vector<std::string> features;
  std::deque<RemoteRequest> queue;
  std::map<std::uint64_t, PendingCall> pending;
  std::shared_ptr<mux::Mux> mux;  // the stream table; streams outlive links (none: no streams)
  bool linked = false;
  std::uint64_t generation = 0;
  // Counts the links `remote_link_up` announced; a call sent on the current
  // one is not sent again when that link's identity arrives.
  std::uint64_t link = 0;
  std::optional<std::string> identity;
  rt::JoinHandle<void> grace;
};

// What an operation asks the actor to do after it returns.
struct RemoteOut {
  std::vector<Envelope> send;  // to the computer's link, in order
  bool connect = false;        // back-off to 0.5 s and start connecting
  bool publish_peers = false;
  bool stop_forwards = false;
  bool reset_sessions = false;  // mark its sessions not attached, publish
  bool fail_project_changes = false;
  // Streams to open once `send` has gone out: opening one sends its Open at
  // once, so a stream queued behind a call is opened after the calls.
  std::vector<RemoteStreamRequest> then_open;

  void merge(RemoteOut&& other);
};

// How the actor learns that a dropped link's grace ended.
struct RemoteGraceEnv {
  rt::Clock* clock = nullptr;
  rt::Executor executor;
  // Posts the link-lost command (device id, generation) to the actor.
  std::function<void(std::string device_id, std::uint64_t generation)> post_link_lost;
};

RemoteOut remote_call_start(RemoteComputer* c, RemoteCounters& counters, RemoteCallRequest request);
RemoteOut remote_stream_open(RemoteComputer* c, RemoteCounters& counters,
                             RemoteStreamRequest request);
RemoteOut remote_features_reply(RemoteComputer* c, RemoteFeaturesRequest request);
RemoteOut remote_queue_request(RemoteComputer* c, RemoteRequest request);
// The queue goes out in order, but streams queued behind a call come back
// in `then_open` (see there). A stream whose requester
// stopped waiting is not opened (nobody would read what it starts on the
// computer).
RemoteOut remote_resume_queued(RemoteComputer& c, RemoteCounters& counters);
void remote_fail_queued(RemoteComputer& c, const RemoteError& error);
void remote_reply_in(RemoteComputer* c, Reply reply);
// True when the list changed (the peer list is to be published again).
bool remote_features_in(RemoteComputer* c, std::vector<std::string> features);

// A link is up, its identity not known yet: requests are admitted on it.
void remote_link_up(RemoteComputer& c);
// The link's identity: ends a running grace, then re-sends the pending
// calls of earlier links that may go again (same identity, never sent, or
// re-ask) in id order and fails the rest.
RemoteOut remote_new_link(RemoteComputer& c, std::string identity);
// With a local-daemon hub everything fails at once; otherwise pending work
// waits out the grace for a new link.
RemoteOut remote_link_dropped(RemoteComputer& c, bool has_hub, const RemoteGraceEnv& env);
// The grace of `generation` ended: the calls sent before that drop fail,
// and the streams too unless a new link came. An older generation's end
// changes nothing.
void remote_link_lost(RemoteComputer* c, std::uint64_t generation);
RemoteOut remote_unpaired(RemoteComputer& c);

struct PeerOffer {
  std::string device_id;
  bool reachable = false;
  std::vector<std::string> features;
};
// The reachable computers that advertise `feature` exactly.
std::vector<std::string> remote_peers_with_feature(std::span<const PeerOffer> peers,
                                                   std::string_view feature);

}  // namespace tamba::core::calls
