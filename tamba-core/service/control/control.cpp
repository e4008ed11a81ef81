#include "tamba-core/service/control/control.hpp"

#include <boost/json/parse.hpp>

#include "tamba-base/http_status.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/jitter.hpp"
#include "tamba-core/service/control/control_ws.hpp"
#include "tamba-core/service/relay_rtt/relay_rtt.hpp"
#include "tamba-core/service/server/address.hpp"

namespace tamba::core::control {
namespace {

namespace json = boost::json;
using Clock = rt::Clock;
constexpr std::string_view kTarget = "tamba_core::server::control";

struct Arrival {
  enum class Kind : std::uint8_t { text, other, end, error } kind = Kind::end;
  std::string data;
};

// The reader shares the connection: it outlives the session until its own
// read has ended, so a read finishing late never touches a freed stream.
rt::Task<> read_frames(std::shared_ptr<core::proxy::WsConnection> ws,
                       rt::BoundedSender<Arrival> out) {
  for (;;) {
    auto msg = co_await ws_read(*ws);
    Arrival a;
    if (!msg) {
      a.kind = Arrival::Kind::error;
      a.data = msg.error().message();
    } else if (!*msg) {
      a.kind = Arrival::Kind::end;
    } else {
      a.kind = (*msg)->text ? Arrival::Kind::text : Arrival::Kind::other;
      a.data = std::move((*msg)->data);
    }
    bool last = a.kind == Arrival::Kind::end || a.kind == Arrival::Kind::error;
    if (!co_await out.send(std::move(a)) || last) co_return;
  }
}

// The open WebSocket of one session, with its reader beside it.
struct Session {
  std::shared_ptr<server::ServerClient> client;
  rt::BoundedSender<ControlEvent> events;
  std::shared_ptr<RttTrigger> trigger;
  std::shared_ptr<core::proxy::WsConnection> ws;
  bool announcing = false;

  rt::Task<server::ServerResult<SessionEnd>> send(std::string frame) {
    auto sent = co_await ws_write(*ws, std::move(frame), true);
    if (!sent) co_return server::ServerError(std::move(sent).error());
    co_return SessionEnd{};
  }
  rt::Task<server::ServerResult<SessionEnd>> send_links() {
    co_return co_await send(control_links_frame(client->links().first));
  }
  rt::Task<server::ServerResult<SessionEnd>> send_endpoint() {
    auto [ep, version] = client->endpoint();
    co_return co_await send(control_iroh_frame(ep.first, ep.second));
  }
  // False when the client engine's channel is closed.
  rt::Task<bool> deliver(ControlEvent event) { co_return co_await events.send(std::move(event)); }
};

rt::Task<server::ServerResult<core::proxy::WsConnection>> connect(server::ServerClient& client) {
  auto token = co_await client.ensure_token();
  if (!token) co_return std::move(token).error();
  std::string url = control_url(client.base(), *token, client.access_query());
  std::optional<crypto::TlsConfig> tls;
  if (url.rfind("wss://", 0) == 0) {
    auto config = service_tls_config(client.trusted_roots_pem());
    if (!config) co_return server::ServerError(std::move(config).error());
    tls = std::move(config).value();
  }
  auto opened = co_await rt::timeout(client.clock(), kControlConnectLimit,
                                     ws_open(std::move(url), std::move(tls)));
  if (!opened) co_return server::ServerError::text("control connect timed out");
  if (!*opened) {
    auto& error = opened->error();
    if (auto* refused = std::get_if<UpgradeRefused>(&error)) {
      if (refused->status == http_status::kUnauthorized) client.clear_token();
      co_return upgrade_refusal_error(*refused);
    }
    co_return server::ServerError(std::get<tamba::Error>(error));
  }
  co_return std::move(*opened).value();
}

// After "sleeping": read until the close, the end or 1 s.
rt::Task<> drain_until_close(rt::Receiver<Arrival>& frames, Clock& clock) {
  rt::Deadline limit(clock, clock.now() + std::chrono::seconds(1));
  for (;;) {
    if (co_await rt::select(frames, limit) == 1) co_return;
    auto a = frames.try_recv();
    if (!a || a->kind == Arrival::Kind::end || a->kind == Arrival::Kind::error) co_return;
  }
}

}  // namespace

rt::Task<server::ServerResult<SessionEnd>> server_control_session(
    std::shared_ptr<server::ServerClient> client, rt::BoundedSender<ControlEvent> events,
    std::shared_ptr<RttTrigger> trigger) {
  auto ws = co_await connect(*client);
  if (!ws) co_return std::move(ws).error();
  Session s{client, std::move(events), std::move(trigger),
            std::make_shared<core::proxy::WsConnection>(std::move(ws).value())};
  auto& shared = client->control();
  auto& clock = client->clock();
  auto [tx, frames] = rt::bounded_channel<Arrival>(16);
  auto reader = co_await rt::spawn_beside(read_frames(s.ws, std::move(tx)));
  // The reader runs on this strand, so shutting the socket here is safe; it
  // ends the pending read at once.
  struct Stop {
    rt::JoinHandle<void>& h;
    core::proxy::WsConnection& ws;
    ~Stop() {
      ws_shutdown(ws);
      h.abort();
    }
  } stop{reader, *s.ws};
  // Changes before this session started are already in what it sends. A
  // sleep reason set while connecting stays raised, so the loop below sends
  // it at once (the loop clears any reason before a session starts).
  (void)shared.links_changed.take();
  (void)shared.endpoint_changed.take();
  // The interval's first tick is taken at the start: the first ping goes one
  // period after connecting.
  rt::Deadline ping(clock, clock.now() + kControlPing);
  // Measured from the last frame received, so the pings going out do not
  // keep a dead connection alive.
  rt::Deadline idle(clock, clock.now() + kControlIdle);
  for (;;) {
    std::size_t which = co_await rt::select(
        shared.reconnect.source(), shared.sleep_reason.changed().source(),
        shared.links_changed.source(), shared.endpoint_changed.source(), frames, idle, ping);
    switch (which) {
      case 0:
        (void)shared.reconnect.take();
        co_return SessionEnd{true};
      case 1: {
        (void)shared.sleep_reason.changed().take();
        std::string why = shared.sleep_reason.get();
        if (why.empty()) break;
        auto sent = co_await s.send(control_sleeping_frame(why));
        if (!sent) co_return sent;
        co_await drain_until_close(frames, clock);
        shared.sleep_delivered.raise();
        co_return SessionEnd{false};
      }
      case 2:
        if (!s.announcing) break;  // the greeting sends the list
        (void)shared.links_changed.take();
        if (auto sent = co_await s.send_links(); !sent) co_return sent;
        break;
      case 3:
        if (!s.announcing) break;
        (void)shared.endpoint_changed.take();
        if (auto sent = co_await s.send_endpoint(); !sent) co_return sent;
        break;
      case 4: {
        auto a = frames.try_recv();
        if (!a) co_return SessionEnd{false};
        if (a->kind == Arrival::Kind::end) co_return SessionEnd{false};
        if (a->kind == Arrival::Kind::error) co_return server::ServerError::text(a->data);
        shared.last_heard_ms.store(clock.now_ms());
        idle.at = clock.now() + kControlIdle;
        if (a->kind != Arrival::Kind::text) break;
        auto frame = read_control_frame(a->data);
        if (frame.kind == ControlFrame::Kind::ping) {
          if (auto sent = co_await s.send(control_pong_frame()); !sent) co_return sent;
          break;
        }
        if (frame.kind == ControlFrame::Kind::hello) s.trigger->set(s.trigger->get() + 1);
        for (auto& ev : frame.events)
          if (!co_await s.deliver(std::move(ev))) co_return SessionEnd{false};
        if (frame.kind == ControlFrame::Kind::hello) {
          auto [ep, version] = client->endpoint();
          if (!ep.first.empty() && !ep.second.empty())
            if (auto sent = co_await s.send_endpoint(); !sent) co_return sent;
          if (!client->links().first.empty())
            if (auto sent = co_await s.send_links(); !sent) co_return sent;
          // Changes raised before the greeting are in what was just sent.
          (void)shared.links_changed.take();
          (void)shared.endpoint_changed.take();
          s.announcing = true;
        }
        break;
      }
      case 5:
        co_return server::ServerError::text("control connection idle");
      default:
        ping.at = clock.now() + kControlPing;
        if (auto sent = co_await s.send(control_ping_frame()); !sent) co_return sent;
        break;
    }
  }
}

rt::Task<> server_control_loop(std::shared_ptr<server::ServerClient> client,
                               rt::BoundedSender<ControlEvent> events) {
  auto& shared = client->control();
  auto& clock = client->clock();
  auto trigger = std::make_shared<RttTrigger>();
  auto rtt = rt::spawn(co_await boost::asio::this_coro::executor,
                       relay_rtt::server_relay_rtt(client, trigger));
  struct StopRtt {
    rt::JoinHandle<void>& h;
    ~StopRtt() { h.abort(); }
  } stop_rtt{rtt};
  Clock::Duration backoff = kBackoffStart;
  for (;;) {
    if (!shared.sleep_reason.get().empty()) {
      rt::Deadline wake(clock, clock.now() + kSleepWait);
      if (co_await rt::select(shared.reconnect.source(), wake) == 0) (void)shared.reconnect.take();
      shared.sleep_reason.set(std::string());
      (void)shared.sleep_reason.changed().take();
      backoff = kBackoffStart;
    }
    auto started = clock.now();
    auto result = co_await server_control_session(client, events, trigger);
    Status status;
    bool reconnect_now = false;
    bool fatal = false;
    if (!result) {
      status.message = server::redact_query_secrets(result.error().describe());
      status.code = server::server_error_code(result.error()).value_or("");
      fatal = status.code == "disabled" || status.code == "access_code_wrong" ||
              status.code == "access_code_required";
      log::info(kTarget, "control connection ended", {{"error", status.message}});
    } else {
      status.message = "closed";
      reconnect_now = result->reconnect_now;
    }
    if (!co_await events.send(ControlEvent(std::move(status)))) co_return;
    if (clock.now() - started > std::chrono::seconds(30)) backoff = kBackoffStart;
    if (reconnect_now) {
      backoff = kBackoffStart;
      continue;
    }
    Clock::Duration delay = fatal                      ? Clock::Duration(kFatalWait)
                            : shared.slow_retry.load() ? jittered(client->random(), kSlowRetry)
                                                       : jittered(client->random(), backoff);
    rt::Deadline until(clock, clock.now() + delay);
    if (co_await rt::select(shared.reconnect.source(), until) == 0) {
      (void)shared.reconnect.take();
      backoff = kBackoffStart;
    } else if (!fatal) {
      backoff = std::min<Clock::Duration>(backoff * 2, kBackoffMax);
    }
  }
}

}  // namespace tamba::core::control
