/*
 * Measures how quickly each relay answers and reports the result to the service. A long-lived loop
 * waits for a greeting count, a remeasure event or a periodic deadline, and then performs one run.
 * A run fetches the list, passes QUIC relays to the client's hook, probes the relays concurrently
 * and posts times and failures together. Its boolean result sets how long the loop waits before
 * the next periodic run.
 */
#include "tamba-core/service/relay_rtt/relay_rtt.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/serialize.hpp>

#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/server/address.hpp"

namespace tamba::core::relay_rtt {
namespace {

namespace json = boost::json;
using Clock = rt::Clock;
constexpr std::string_view kTarget = "tamba_core::server::relays";

// Null covers both a missing key and a value that is not a string, so callers need one check.
const json::string* text_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

// Malformed input never fails the call: a reply of the wrong shape gives an empty list, and a bad
// entry is skipped while the others are kept.
RelayList relay_list_from_reply(const json::value& reply) {
  RelayList out;
  const auto* o = reply.if_object();
  if (o == nullptr) return out;
  const auto* relays = o->if_contains("relays");
  if (relays == nullptr || !relays->is_array()) return out;
  for (const auto& e : relays->get_array()) {
    const auto* r = e.if_object();
    if (r == nullptr) continue;
    const auto* id = text_at(*r, "id");
    const auto* url = text_at(*r, "url");
    if (id == nullptr || url == nullptr) continue;
    const auto* cert = text_at(*r, "cert");
    out.relays.push_back(
        {std::string(*id), std::string(*url), cert ? std::string(*cert) : std::string()});
    // The relay is already in the list at this point, so a missing or incomplete "iroh" part costs
    // only its QUIC entry, not its timing.
    const auto* iroh = r->if_contains("iroh");
    if (iroh == nullptr || !iroh->is_object()) continue;
    const auto* qurl = text_at(iroh->get_object(), "url");
    const auto* ticket = text_at(iroh->get_object(), "ticket");
    if (qurl == nullptr || ticket == nullptr) continue;
    // Stays 0 when the port is absent, negative or not an integer. Boost.JSON parses ordinary
    // positive numbers as int64, so the signed branch is the usual one.
    std::uint64_t port = 0;
    if (const auto* q = iroh->get_object().if_contains("quic")) {
      if (q->is_uint64()) port = q->get_uint64();
      if (q->is_int64() && q->get_int64() > 0) port = static_cast<std::uint64_t>(q->get_int64());
    }
    // Clamping comes before the narrowing cast: 70000 becomes 65535, where the cast alone would
    // wrap it to 4464.
    out.quic.push_back({std::string(*qurl), std::string(*ticket),
                        static_cast<std::uint16_t>(std::min<std::uint64_t>(port, 65535)),
                        out.relays.back().cert});
  }
  return out;
}

std::string relay_ping_base(std::string_view url) {
  std::string base(url);
  constexpr std::string_view suffix = "/v1/relay";
  // A loop, so a suffix that was appended twice is removed as well.
  while (base.size() >= suffix.size() &&
         base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  if (auto at = base.find("wss://"); at != std::string::npos) base.replace(at, 6, "https://");
  if (auto at = base.find("ws://"); at != std::string::npos) base.replace(at, 5, "http://");
  return base;
}

rt::Task<tamba::Result<std::uint32_t>> server_relay_http_step(
    RelayEntry relay, std::optional<std::string> trusted_roots_pem) {
  std::string base = relay_ping_base(relay.url);
  // The base already has wss turned into https, so this refuses a ws or http relay that names a
  // certificate, before any request is made.
  if (!relay.cert.empty() && base.rfind("https://", 0) != 0)
    co_return tamba::Error("a pinned relay must use TLS");
  http::HttpOptions options;
  options.timeout = std::chrono::seconds(5);
  // The pin and the trusted roots are alternatives: a pinned relay is not given the roots.
  if (!relay.cert.empty()) {
    auto pin = http::certificate_pin_parse(relay.cert);
    if (!pin) co_return std::move(pin).error();
    options.pinned_certificate = *pin;
  } else {
    options.trusted_roots_pem = std::move(trusted_roots_pem);
  }
  auto http = http::HttpClient::create(std::move(options));
  std::string url = base + "/v1/ping";
  // The lambda refers to http and url in this coroutine's frame; that holds because every call is
  // awaited here and none is spawned.
  auto get = [&]() -> rt::Task<tamba::Result<void>> {
    // A named request, moved in: with GCC 12 a braced temporary handed to the
    // coroutine inside co_await ended up copied bit for bit, both copies
    // freeing the same strings.
    http::HttpRequest request;
    request.url = url;
    auto reply = co_await http->send(std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (reply->status < 200 || reply->status > 299)
      co_return tamba::Error(http::http_status_text(reply->status));
    co_return tamba::Result<void>();
  };
  // This request pays for connecting and is not timed. If it fails, its error becomes the result
  // of the probe.
  if (auto first = co_await get(); !first) co_return std::move(first).error();
  std::optional<std::uint32_t> best;
  for (int i = 0; i < 3; ++i) {
    // The round trip itself is what is measured, on the machine's clock.
    auto start = std::chrono::steady_clock::now();
    // A failed sample is left out and does not end the probe: 40 ms, a failure and 35 ms give 35.
    if (!(co_await get()).ok()) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    auto capped = static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 60'000));
    best = best ? std::min(*best, capped) : capped;
  }
  // Reached when the first request succeeded but all three timed ones failed.
  if (!best) co_return tamba::Error("no answer after connecting");
  co_return *best;
}

rt::Task<bool> server_relay_rtt_run(server::ServerClient& client) {
  const std::string endpoint = client.quic_endpoint_id();
  std::string list_path = endpoint.empty() ? "/v1/relays" : "/v1/relays?iroh=" + endpoint;
  auto list_reply = co_await client.get(std::move(list_path));
  if (!list_reply) {
    log::warn(kTarget,
              "timing the relays: " + server::redact_query_secrets(list_reply.error().describe()));
    co_return false;
  }
  auto list = relay_list_from_reply(*list_reply);
  if (client.quic_relays()) {
    // The hook is awaited before the probes start, so its work does not overlap the timing.
    std::vector<server::QuicRelay> quic = list.quic;
    auto ensure = client.quic_relays()(std::move(quic));
    co_await std::move(ensure);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // All probes are spawned before the first join, so they run side by side and the slowest one,
  // not the sum, sets the length of the run.
  std::vector<rt::JoinHandle<tamba::Result<std::uint32_t>>> probes;
  for (const auto& relay : list.relays)
    probes.push_back(rt::spawn(ex, server_relay_http_step(relay, client.trusted_roots_pem())));
  json::object rtts, fail;
  bool all_ok = true;
  // Probes were added in list order, so index i names the same relay in both vectors.
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto r = co_await probes[i].join();
    if (r) {
      rtts[list.relays[i].id] = *r;
    } else {
      // One failed relay does not stop the report; it is listed under "fail" and makes the run
      // return false. An empty list returns true if the report goes through.
      fail[list.relays[i].id] = r.error().message();
      all_ok = false;
    }
  }
  log::info(kTarget, "relay round trips",
            {{"rtts", json::serialize(rtts)}, {"fail", json::serialize(fail)}});
  json::object body;
  body["rtts"] = std::move(rtts);
  body["fail"] = std::move(fail);
  auto report = co_await client.call("POST", "/v1/relays/rtt", json::value(std::move(body)));
  if (!report) {
    log::warn(kTarget,
              "timing the relays: " + server::redact_query_secrets(report.error().describe()));
    co_return false;
  }
  co_return all_ok;
}

namespace {

// `seen` is the trigger's value when the task was made: a greeting counted
// between then and the loop's first look still starts a run.
rt::Task<> relay_rtt_loop(std::shared_ptr<server::ServerClient> client,
                          std::shared_ptr<RttTrigger> trigger, std::uint64_t seen) {
  auto& clock = client->clock();
  auto& shared = client->control();
  const auto task_start = clock.now();
  std::optional<Clock::TimePoint> last_run;
  Clock::Duration period = kRttPeriodOk;
  for (;;) {
    bool run = false;
    // Before the first run the periodic event is off: a far deadline.
    rt::Deadline periodic(clock, last_run ? *last_run + period : Clock::TimePoint::max());
    // The result is the position of the source that fired: 0 for the trigger, 1 for remeasure, 2
    // for the deadline.
    auto which =
        co_await rt::select(trigger->changed().source(), shared.remeasure.source(), periodic);
    if (which == 0) {
      (void)trigger->changed().take();
      auto now_count = trigger->get();
      if (now_count == seen) continue;
      // The count is marked as seen even when the spacing check below turns the run down, so that
      // greeting is not looked at again. Several greetings between two looks count as one.
      seen = now_count;
      // Without an earlier run the gap is the largest value, so the first greeting passes. Later,
      // a greeting 45 seconds after the last start is turned down and one after 60 seconds runs.
      auto since = last_run
                       ? std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *last_run)
                       : std::chrono::seconds::max();
      run = since >= kRttRunSpacing;
    } else if (which == 1) {
      (void)shared.remeasure.take();
      // An explicit remeasure waits two seconds but skips the spacing check that applies to
      // greetings.
      co_await clock.sleep_for(std::chrono::seconds(2));
      run = true;
    } else {
      run = true;
    }
    if (!run) continue;
    // The delay counts from the start of the task and affects only early runs: with 10 seconds, a
    // greeting at second 3 runs at second 10 and one at second 30 runs at once.
    if (shared.rtt_start_delay && clock.now() < task_start + *shared.rtt_start_delay)
      co_await clock.sleep_until(task_start + *shared.rtt_start_delay);
    // Taken before the run, so spacing and period are measured from start to start and include the
    // time the run itself takes.
    last_run = clock.now();
    period = co_await server_relay_rtt_run(*client) ? Clock::Duration(kRttPeriodOk)
                                                    : Clock::Duration(kRttPeriodRetry);
  }
}

}  // namespace

// Not a coroutine itself: the trigger is read now, at the call, and not when
// the spawned task first gets to run.
rt::Task<> server_relay_rtt(std::shared_ptr<server::ServerClient> client,
                            std::shared_ptr<RttTrigger> trigger) {
  const std::uint64_t seen = trigger->get();
  return relay_rtt_loop(std::move(client), std::move(trigger), seen);
}

}  // namespace tamba::core::relay_rtt
