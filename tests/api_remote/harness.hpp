// The remote operations in process: bridge calls by id with their reply
// bytes (through the stand-in user interface's ports), and a scripted
// client actor behind the installed remote environment.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "tamba-ffi/api/remote_env.hpp"
#include "tamba-ffi/api/voice_session.hpp"
#include "tamba-ffi/bridge/dispatch.hpp"
#include "tamba-ffi/bridge/ports.hpp"
#include "ui_harness/ui.hpp"

namespace tamba::ffi::testing {

using namespace std::chrono_literals;
using ui::Args;
using ui::Bytes;

// Starts a reply-port call; returns the port.
inline std::int64_t bridge_start(std::int32_t id, const Bytes& args) {
  static const bool posting = [] {
    bridge::store_post(reinterpret_cast<BridgePostFn>(&ui::post));
    return true;
  }();
  (void)posting;
  const std::int64_t port = ui::open_port();
  auto* buf = static_cast<std::uint8_t*>(std::calloc(args.empty() ? 1 : args.size(), 1));
  if (!args.empty()) std::memcpy(buf, args.data(), args.size());
  const auto n = static_cast<std::int32_t>(args.size());
  bridge::dispatch_primary(id, port, buf, n, n);
  return port;
}

inline Bytes bridge_call(std::int32_t id, const Bytes& args) {
  return ui::wait_one(bridge_start(id, args));
}

// Reply bytes of a failure: action 1, kind, message.
inline Bytes failure(std::string_view kind, std::string_view message) {
  Args a;
  a.u8(1).str(kind).str(message);
  return a.data();
}

// The client actor as a script: every request is kept, and the test says
// how it is answered.
struct ScriptedActor {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::calls::RemoteCallRequest> calls;  // pending unless answered
  std::vector<core::Open> opens;
  std::vector<std::string> call_features;
  std::size_t feature_queries = 0;
  std::vector<std::string> features;
  // Answers a call; a request left alone stays pending, one moved from
  // and dropped closes its slot.
  std::function<void(core::calls::RemoteCallRequest&)> on_call;
  std::function<void(core::calls::RemoteStreamRequest&)> on_stream =
      [](core::calls::RemoteStreamRequest& r) { r.reply.send(core::calls::remote_err_busy()); };

  core::calls::RemoteSink sink() {
    return [this](core::calls::RemoteRequest r) {
      std::lock_guard lk(mu);
      if (auto* c = std::get_if<core::calls::RemoteCallRequest>(&r)) {
        call_features.push_back(c->feature);
        if (on_call) on_call(*c);
        calls.push_back(std::move(*c));
      } else if (auto* s = std::get_if<core::calls::RemoteStreamRequest>(&r)) {
        opens.push_back(s->open);
        on_stream(*s);
      } else if (auto* f = std::get_if<core::calls::RemoteFeaturesRequest>(&r)) {
        ++feature_queries;
        f->reply.send(features);
      }
      cv.notify_all();
    };
  }

  bool wait_calls(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return calls.size() >= n; });
  }
};

// Answers every call with this reply.
inline std::function<void(core::calls::RemoteCallRequest&)> answer(proto::v1::Reply reply) {
  return [reply](core::calls::RemoteCallRequest& r) { r.reply.send(reply); };
}

// The environment installed for one test and removed after it.
struct InstalledEnv {
  core::rt::Runtime runtime{2};
  ScriptedActor actor;
  std::shared_ptr<core::forward::ForwardTable> forwards =
      std::make_shared<core::forward::ForwardTable>([](std::vector<core::forward::ForwardInfo>) {});
  std::shared_ptr<core::transfer::TransferTable> transfers =
      std::make_shared<core::transfer::TransferTable>([](const core::transfer::TransferInfo&) {});
  std::shared_ptr<VoiceRegistry> voice = std::make_shared<VoiceRegistry>();

  explicit InstalledEnv(core::rt::Clock* clock = &core::rt::system_clock()) {
    RemoteEnv env;
    env.sink = actor.sink();
    env.clock = clock;
    env.executor = runtime.executor();
    env.forwards = forwards;
    env.transfers = transfers;
    env.voice = voice;
    remote_env_install(std::move(env));
  }
  ~InstalledEnv() {
    remote_env_install(std::nullopt);
    for (const auto& f : forwards->snapshot()) forwards->stop(f.device_id, f.remote_port);
  }
};

}  // namespace tamba::ffi::testing
