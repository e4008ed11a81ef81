// The remote environment of the running client. Calls and feature
// questions go to the client actor as its own commands, each answer passed
// back into the requester's slot; forwards, transfers and voice sessions
// report on the core event stream. Built once, when an operation first
// finds the client running: nothing stops the client short of exit.
#include "tamba-ffi/api/remote_client.hpp"
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/voice_session.hpp"
#include "tamba-ffi/core/convert.hpp"

namespace tamba::ffi {

namespace {

namespace msg = core::client::msg;
using core::client::ClientHandle;

// Every request is the actor's own command; the actor answers its slot.
struct ClientSink {
  ClientHandle client;

  void operator()(core::calls::RemoteRequest r) const {
    if (auto* c = std::get_if<core::calls::RemoteCallRequest>(&r)) {
      client.send(msg::RemoteCall{std::move(*c)});
    } else if (auto* f = std::get_if<core::calls::RemoteFeaturesRequest>(&r)) {
      client.send(msg::RemoteFeatures{std::move(*f)});
    } else if (auto* st = std::get_if<core::calls::RemoteStreamRequest>(&r)) {
      client.send(msg::RemoteStreamOpen{std::move(*st)});
    }
  }
};

core::rt::Task<std::vector<VoiceCandidate>> computers_of(ClientHandle client) {
  auto [tx, rx] = core::rt::oneshot<std::vector<core::client::LinkSnapshot>>();
  client.send(msg::VoiceHost{std::move(tx)});
  auto links = co_await rx.recv();
  std::vector<VoiceCandidate> out;
  if (!links) co_return out;
  for (auto& l : *links) {
    VoiceCandidate c;
    c.device_id = l.device_id;
    c.name = l.name;
    c.path = l.path;
    c.voice = l.voice;
    c.latency_ms = l.rtt_ms;
    if (l.linked) {
      c.link_state = VoiceCandidate::kLinked;
      c.online_state = VoiceCandidate::kOnline;
      auto [ftx, frx] = core::rt::oneshot<core::calls::RemoteFeaturesResult>();
      client.send(msg::RemoteFeatures{{l.device_id, std::move(ftx)}});
      auto features = co_await frx.recv();
      if (features && features->ok()) c.features = std::move(*features).value();
    }
    out.push_back(std::move(c));
  }
  co_return out;
}

}  // namespace

std::shared_ptr<core::forward::ForwardTable> forward_table_new(
    std::function<void(UiCoreEvent)> publish) {
  return std::make_shared<core::forward::ForwardTable>(
      [publish](std::vector<core::forward::ForwardInfo> l) { publish(forwards_event(l)); });
}

RemoteEnv remote_env_of_client(ClientHandle client, core::rt::Executor executor,
                               std::function<void(UiCoreEvent)> publish) {
  RemoteEnv env;
  env.sink = ClientSink{client};
  env.executor = executor;
  // The client's own table when it has one: unpairing and a second event
  // stream reach the forwards there.
  env.forwards = client.forwards();
  if (!env.forwards) env.forwards = forward_table_new(publish);
  env.transfers = std::make_shared<core::transfer::TransferTable>(
      [publish](const core::transfer::TransferInfo& t) { publish(transfer_event(t)); });
  env.voice = std::make_shared<VoiceRegistry>();
  env.voice_publish = [publish](UiVoiceSession s) { publish(voice_event(std::move(s))); };
  env.computers = [client] { return computers_of(client); };
  return env;
}

}  // namespace tamba::ffi
