// Voice operations of the bridge: the session signals, the computer's voice
// models, and the choice of the computer that recognises speech.
#include <algorithm>
#include <limits>

#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/session/calls/remote.hpp"
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/remote_frame.hpp"
#include "tamba-ffi/api/voice_ops.hpp"
#include "tamba-ffi/api/voice_session.hpp"
#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi {

using namespace std::chrono_literals;

std::int32_t voice_model_action(std::string_view action) noexcept {
  if (action == "download") return 1;
  if (action == "cancel") return 2;
  if (action == "remove") return 3;
  if (action == "choose") return 4;
  if (action == "keep_loaded") return 5;
  return 0;
}

// Makes two passes over `all`: the first copies id, reachability and features into the offers, the
// second moves the admitted candidates out. They cannot be merged, since the filter needs every
// offer before the first candidate is moved.
std::vector<VoiceCandidate> voice_host_order(std::vector<VoiceCandidate> all,
                                             std::string_view current,
                                             const std::vector<std::string>& preferred) {
  // Reachable now: linked and online.
  std::vector<core::calls::PeerOffer> offers;
  offers.reserve(all.size());
  for (const auto& v : all)
    offers.push_back(
        {v.device_id,
         v.link_state == VoiceCandidate::kLinked && v.online_state == VoiceCandidate::kOnline,
         v.features});
  const auto voiced = core::calls::remote_peers_with_feature(offers, "voice");
  std::vector<VoiceCandidate> c;
  for (auto& v : all) {
    if (std::find(voiced.begin(), voiced.end(), v.device_id) != voiced.end())
      c.push_back(std::move(v));
  }
  // Lower ranks are tried earlier; a text equal to none of the three constants is not refused but
  // ranks 3, behind them.
  auto path_rank = [](const std::string& p) {
    namespace route = core::addrs::route;
    if (p == route::kLocal) return 0;
    if (p == route::kLan) return 1;
    if (p == route::kDirect) return 2;
    return 3;
  };
  // Tuples compare from left to right, so a later part counts only when the earlier ones tie. With
  // `preferred` {B, A}, B gets 0, A gets 1 and an unlisted C gets 2, the list's size. Two
  // computers equal up to the path with latencies 0 and 40 compare as 4294967295 and 40, so the
  // measured one leads. A `voice` without a value counts as not switched off.
  auto keys = [&](const VoiceCandidate& v) {
    const auto at = std::find(preferred.begin(), preferred.end(), v.device_id);
    return std::make_tuple(
        !current.empty() && v.device_id == current ? 0 : 1,
        v.voice == std::optional<bool>(false) ? 1 : 0,
        static_cast<std::size_t>(at - preferred.begin()), path_rank(v.path),
        v.latency_ms == 0 ? std::numeric_limits<std::uint32_t>::max() : v.latency_ms);
  };
  // Stable, so candidates with equal keys keep the order in which they were given.
  std::stable_sort(c.begin(), c.end(), [&](const VoiceCandidate& a, const VoiceCandidate& b) {
    return keys(a) < keys(b);
  });
  return c;
}

namespace {

namespace ops = bridge::ops;
using core::calls::RemoteError;

// ---- the session ----

void signal(std::int64_t id, VoiceSignal s) {
  // Without a running client or a registry the signal is dropped. The id is the number voice_start
  // returned; its failure value 0 matches no session, as the counter hands out ids from 1.
  auto env = remote_env();
  if (env && env->voice) env->voice->send(static_cast<std::uint64_t>(id), std::move(s));
}

const bridge::BodyRegistration<ops::voice_start> voice_start_body{[](std::string computer) {
  return static_cast<std::int64_t>(voice_start(remote_env(), std::move(computer)));
}};

const bridge::BodyRegistration<ops::voice_audio> voice_audio{
    [](std::int64_t id, std::vector<std::uint8_t> audio) {
      signal(id, VoiceSignal{VoiceSignal::Kind::audio, proto::Bytes::copy(audio)});
    }};

const bridge::BodyRegistration<ops::voice_finish> voice_finish{[](std::int64_t id) {
  signal(id, VoiceSignal{VoiceSignal::Kind::finish, {}});
}};

const bridge::BodyRegistration<ops::voice_cancel> voice_cancel{[](std::int64_t id) {
  signal(id, VoiceSignal{VoiceSignal::Kind::cancel, {}});
}};

// ---- models ----

const bridge::BodyRegistration<ops::voice_status> voice_status{[](std::string computer) {
  return remote_operation<VoiceStatus, v1::VoiceStatus>(
      std::move(computer), "voice.status", v1::VoiceStatusQuery{}, voice_status_to_api);
}};

const bridge::BodyRegistration<ops::voice_model> voice_model{
    [](std::string computer, std::string model, std::string action, bool flag) {
      v1::VoiceModelOp req;
      req.model = std::move(model);
      // A text that voice_model_action does not know travels as 0; this side does not refuse it.
      req.action = voice_model_action(action);
      req.flag = flag;
      return remote_operation<VoiceStatus, v1::VoiceStatus>(std::move(computer), "voice.model",
                                                            std::move(req), voice_status_to_api);
    }};

// ---- the host ----

core::rt::Task<std::optional<UiVoiceHost>> probe(RemoteEnv env, VoiceCandidate c) {
  const v1::VoiceStatusQuery query;  // the call keeps a reference to it
  auto call = core::calls::remote_call<v1::VoiceStatus>(env.sink, *env.clock, c.device_id,
                                                        "voice.status", query);
  auto bounded = core::rt::timeout(*env.clock, 3s, std::move(call));
  auto got = co_await std::move(bounded);
  // The outer result is empty when the 3 seconds ran out, the inner one when the call itself
  // failed; either way the candidate drops out, as does one with no chosen model.
  if (!got || !*got) co_return std::nullopt;
  const v1::VoiceStatus& s = **got;
  if (s.chosen.empty()) co_return std::nullopt;
  // The model's id stands in for its name when the list has no entry for it.
  std::string model = s.chosen;
  for (const auto& m : s.models) {
    if (m.id == s.chosen) {
      model = m.name;
      break;
    }
  }
  co_return UiVoiceHost{c.device_id, c.name, std::move(model),
                        c.voice == std::optional<bool>(false)};
}

core::rt::Task<std::optional<UiVoiceHost>> host_task(RemoteEnv env, std::string current,
                                                     std::vector<std::string> preferred) {
  if (!env.computers) co_return std::nullopt;
  auto fetch = env.computers();
  std::vector<VoiceCandidate> all = co_await std::move(fetch);
  auto order = voice_host_order(std::move(all), current, preferred);
  std::vector<core::rt::JoinHandle<std::optional<UiVoiceHost>>> probes;
  // All probes start at once, so several silent computers cost about 3 seconds together rather
  // than 3 each.
  for (auto& c : order) probes.push_back(core::rt::spawn(env.executor, probe(env, std::move(c))));
  std::optional<UiVoiceHost> found;
  std::size_t i = 0;
  // Joins in order of preference, not of arrival: if the first probe times out and the second
  // answered after 50 ms, the second wins only once the first has ended. `i` then stands at 2, so
  // the abort loop below starts with the third probe.
  for (; i < probes.size() && !found; ++i) {
    try {
      found = co_await probes[i].join();
    } catch (...) {
      found.reset();  // a probe that ended abnormally only drops its candidate
    }
  }
  for (; i < probes.size(); ++i) probes[i].abort();
  co_return found;
}

const bridge::BodyRegistration<ops::voice_host> voice_host{
    [](std::string current,
       std::vector<std::string> preferred) -> boost::asio::awaitable<std::optional<UiVoiceHost>> {
      auto env = remote_env();
      if (!env) co_return std::nullopt;
      try {
        // Copied out first, because the next line moves `*env` away.
        const core::rt::Executor ex = env->executor;
        auto task = host_task(std::move(*env), std::move(current), std::move(preferred));
        // The search runs on the environment's executor while this body waits for it; an exception
        // on the way becomes the empty answer.
        auto handle = core::rt::spawn(ex, std::move(task));
        co_return co_await handle.join();
      } catch (...) {
        co_return std::nullopt;
      }
    }};

}  // namespace

}  // namespace tamba::ffi
