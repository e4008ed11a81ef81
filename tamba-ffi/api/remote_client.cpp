// The remote environment of the running client. Calls and feature
// questions go to the client actor as its own commands, each answer passed
// back into the requester's slot; forwards, transfers and voice sessions
// report on the core event stream. Built once, when an operation first
// finds the client running: nothing stops the client short of exit.
#include <atomic>

#include "tamba-ffi/api/remote_client.hpp"
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/voice_session.hpp"

namespace tamba::ffi {

namespace {

namespace msg = core::client::msg;
using core::client::ClientHandle;

rt::Task<> relay_reply(rt::OneshotReceiver<core::client::RemoteResult> from,
                       rt::OneshotSender<core::RemoteReplyResult> to) {
  std::optional<core::client::RemoteResult> got = co_await from.recv();
  // A command the actor dropped closes the requester's slot: disconnected.
  if (!got) co_return;
  if (!got->ok) {
    to.send(core::RemoteError{std::move(got->code), std::move(got->text)});
  } else if (const auto* reply = got->reply.body.reply()) {
    to.send(*reply);
  }
}

rt::Task<> relay_features(rt::OneshotReceiver<std::optional<std::vector<std::string>>> from,
                          rt::OneshotSender<core::RemoteFeaturesResult> to) {
  auto got = co_await from.recv();
  if (!got) co_return;
  if (!*got) {
    to.send(core::remote_err_disconnected());  // not linked
    co_return;
  }
  to.send(std::move(**got));
}

struct ClientSink {
  ClientHandle client;
  rt::Executor executor;
  std::shared_ptr<std::atomic<std::uint64_t>> ids;

  void operator()(core::RemoteRequest r) const {
    if (auto* c = std::get_if<core::RemoteCallRequest>(&r)) {
      auto [tx, rx] = rt::oneshot<core::client::RemoteResult>();
      const std::uint64_t id = ids->fetch_add(1, std::memory_order_relaxed) + 1;
      std::string method = c->call.service;
      c->call.id = id;
      core::client::Envelope e;
      e.body.set_call(std::move(c->call));
      client.send(msg::RemoteCall{std::move(c->device_id),
                                  core::client::RemoteCallRecord{id, std::move(e), false},
                                  std::move(method), std::move(tx)});
      (void)rt::spawn(executor, relay_reply(std::move(rx), std::move(c->reply)));
    } else if (auto* f = std::get_if<core::RemoteFeaturesRequest>(&r)) {
      auto [tx, rx] = rt::oneshot<std::optional<std::vector<std::string>>>();
      client.send(msg::RemoteFeatures{std::move(f->device_id), std::move(tx)});
      (void)rt::spawn(executor, relay_features(std::move(rx), std::move(f->reply)));
    } else if (auto* st = std::get_if<core::RemoteStreamRequest>(&r)) {
      // The actor opens it on the computer's link and answers the slot itself.
      client.send(msg::RemoteStreamOpen{std::move(*st)});
    }
  }
};

rt::Task<std::vector<VoiceCandidate>> computers_of(ClientHandle client) {
  auto [tx, rx] = rt::oneshot<std::vector<core::client::LinkSnapshot>>();
  client.send(msg::VoiceHost{std::move(tx)});
  auto links = co_await rx.recv();
  std::vector<VoiceCandidate> out;
  if (!links) co_return out;
  for (auto& l : *links) {
    VoiceCandidate c;
    c.device_id = l.device_id;
    c.name = l.name;
    c.path = l.path;
    c.flag = l.voice;
    c.latency_ms = l.rtt_ms;
    if (l.linked) {
      c.link_state = 1;
      c.online_state = 2;
      auto [ftx, frx] = rt::oneshot<std::optional<std::vector<std::string>>>();
      client.send(msg::RemoteFeatures{l.device_id, std::move(ftx)});
      auto features = co_await frx.recv();
      if (features && *features) c.features = std::move(**features);
    }
    out.push_back(std::move(c));
  }
  co_return out;
}

}  // namespace

RemoteEnv remote_env_of_client(ClientHandle client, rt::Executor executor,
                               std::function<void(UiCoreEvent)> publish) {
  RemoteEnv env;
  env.sink = ClientSink{client, executor, std::make_shared<std::atomic<std::uint64_t>>(0)};
  env.executor = executor;
  env.forwards = std::make_shared<core::ForwardTable>([publish](std::vector<core::ForwardInfo> l) {
    core_event::Forwards f;
    for (const auto& x : l) f.forwards.push_back(forward_to_api(x));
    publish(UiCoreEvent{std::move(f)});
  });
  env.transfers = std::make_shared<core::TransferTable>([publish](const core::TransferInfo& t) {
    publish(UiCoreEvent{core_event::Transfer{transfer_to_api(t)}});
  });
  env.voice = std::make_shared<VoiceRegistry>();
  env.voice_publish = [publish](UiVoiceSession s) {
    publish(UiCoreEvent{core_event::VoiceSession{std::move(s)}});
  };
  env.computers = [client] { return computers_of(client); };
  return env;
}

}  // namespace tamba::ffi
