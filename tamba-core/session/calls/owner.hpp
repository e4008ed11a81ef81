// The remote calls and streams of every paired computer, as one owner on
// the client actor's task: its commands (the call, stream and features
// requests, the stream timers and the end of a dropped link's grace), the
// per-computer state of remote.hpp, and the client-wide counters. Each
// operation returns what the actor is to do (envelopes for the computer,
// connecting, the peer list, forwards and project changes); requesters are
// answered here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tamba-core/session/calls/remote.hpp"

namespace tamba::core::calls {

// The client actor's remote commands (tags 0x3b to 0x3f).
namespace remote_msg {
struct RemoteCall {
  RemoteCallRequest request;
};
struct RemoteStreamOpen {
  RemoteStreamRequest request;  // answered with the opened stream
};
struct RemoteFeatures {
  RemoteFeaturesRequest request;
};
// A stream of the computer's multiplexer is to be checked (and forgotten
// once it is done).
struct StreamTimer {
  std::string device_id;
  std::uint32_t stream = 0;
};
// The grace of a dropped link ended: its calls, by the link generation
// that the drop began.
struct RemoteCallRef {
  std::uint64_t generation = 0;
};
struct RemoteCallDone {
  std::string device_id;
  RemoteCallRef call;
};
}  // namespace remote_msg

// Requesters' streams number from the top half of the stream space, so
// that they never meet a session's stream on the link.
inline constexpr std::uint32_t kRemoteStreamFirst = 0x8000'0000;

struct RemoteOwnerEnv {
  rt::Clock* clock = nullptr;
  rt::Executor executor;
  // Beside the local daemon: the hub's links carry no resumption.
  bool has_hub = false;
  // Posts RemoteCallDone to the actor once a dropped link's grace ends.
  std::function<void(std::string device_id, std::uint64_t generation)> grace_ended;
  // Posts StreamTimer for a stream whose handle was dropped; false when
  // the actor is gone. Called from the releasing thread.
  std::function<bool(const std::string& device_id, std::uint32_t stream)> stream_released;
};

class RemoteOwner {
 public:
  explicit RemoteOwner(RemoteOwnerEnv env);
  // Ends the graces still running: they would outlive what they report to.
  ~RemoteOwner();
  RemoteOwner(const RemoteOwner&) = delete;
  RemoteOwner& operator=(const RemoteOwner&) = delete;

  // Requests. `paired`: the computer is in the client's link table.
  RemoteOut call(RemoteCallRequest request, bool paired);
  RemoteOut stream(RemoteStreamRequest request, bool paired);
  RemoteOut features_query(RemoteFeaturesRequest request, bool paired);

  // The computer's link: up (with the multiplexer it rides on, none for a
  // link without streams; the features it announced are set before), its
  // identity (the computer's Resume), dropped, and the end of the grace.
  RemoteOut link_up(const std::string& device_id, std::shared_ptr<mux::Mux> mux);
  RemoteOut resumed(const std::string& device_id, std::uint64_t instance);
  // The `then_open` of an earlier answer, once its envelopes went out.
  RemoteOut open_after(const std::string& device_id, std::vector<RemoteStreamRequest> streams);
  RemoteOut link_dropped(const std::string& device_id);
  void grace_ended(const remote_msg::RemoteCallDone& done);
  // An attempt to reach the computer ended without a link.
  void attempt_failed(const std::string& device_id, const RemoteError& error);
  // The computer left the link table: everything of it is answered.
  RemoteOut unpaired(const std::string& device_id);

  // What the computer sends.
  void reply_in(const std::string& device_id, Reply reply);
  // True when the list changed (the peer list is to be published again).
  bool features_in(const std::string& device_id, std::vector<std::string> features);
  void stream_timer(const remote_msg::StreamTimer& timer);

  // A feature list that comes without a RemoteFeatures of the computer
  // (its handshake's, the hub's): stored without a word.
  void features_set(const std::string& device_id, std::vector<std::string> features);
  const std::vector<std::string>& features(const std::string& device_id) const;
  // Requests waiting for a link or for their reply.
  bool has_work(const std::string& device_id) const;
  // The next requester's or conversation view's stream number.
  std::uint32_t stream_take();

  const RemoteComputer* find(const std::string& device_id) const;

 private:
  RemoteComputer& at(const std::string& device_id);
  RemoteComputer* paired_or_forget(const std::string& device_id, bool paired);
  RemoteOut stream_counted(RemoteComputer* c, RemoteStreamRequest request);

  RemoteOwnerEnv env_;
  RemoteCounters counters_;
  std::map<std::string, RemoteComputer> computers_;
};

}  // namespace tamba::core::calls
