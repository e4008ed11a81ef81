#include "tamba-core/service/connect/connect.hpp"

#include <array>
#include <atomic>
#include <memory>

#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/net/p2p/connect.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::connect {

namespace {
constexpr std::string_view kTarget = "tamba_core::connect";

secure::SocketAddr socket_addr(const boost::asio::ip::tcp::endpoint& ep) {
  return secure::SocketAddr{ep.address(), ep.port()};
}

dial::DialFailure plain_failure(std::string text) {
  return dial::DialFailure{secure::HandshakeError(tamba::Error(std::move(text))), std::nullopt,
                           std::nullopt};
}

// A source for select() that never becomes ready: the place of an arm that
// has finished, so it is not polled again.
struct Never {
  rt::WatchSender<int> tx{0};
  rt::WatchReceiver<int> rx = tx.subscribe();
  bool ready() const { return false; }
  rt::Task<> wait_ready() const { return rx.wait_ready(); }
};

template <class S>
struct Maybe {
  const S* source;
  const Never* never;
  bool on = true;
  bool ready() const { return on && source->ready(); }
  rt::Task<> wait_ready() const { return on ? source->wait_ready() : never->wait_ready(); }
};

struct DirectLink {
  secure::HandshakeOutcome link;
  secure::SocketAddr addr;
};
using DirectArm = tamba::Result<DirectLink, dial::DialFailure>;

Linked direct_linked(const std::string& device_id, DirectLink d) {
  return Linked{dial::LinkReady{device_id, std::move(d.link), nullptr, direct_route(d.addr.ip)},
                false, d.addr.to_string()};
}

Linked relay_linked(const std::string& device_id, dial::RelayLink r, bool picked) {
  return Linked{
      dial::LinkReady{device_id, std::move(r.link), nullptr, std::string(addrs::route::kRelay)},
      picked, std::string(), std::move(r.node)};
}

// Walks the candidates in order; the first link ends it.
rt::Task<DirectArm> direct_arm(ConnectRequest request, DirectDial direct, bool local_only) {
  auto list = co_await addrs::addrs_try_manual(std::move(request.manual), std::move(request.known),
                                               std::move(request.resolve));
  std::optional<dial::DialFailure> last;
  for (const auto& ep : list) {
    const auto addr = socket_addr(ep);
    if (local_only && !addrs::ip_is_local(addr.ip)) continue;
    auto out = co_await direct(addr, request.target, request.greeting);
    if (out) co_return DirectLink{std::move(out).value(), addr};
    last = std::move(out).error();
  }
  if (!last) last = plain_failure(not_on_network_text(request.target.name));
  co_return std::move(*last);
}

rt::Task<dial::RelayOutcome> relay_arm(dial::DialTarget target, secure::HandshakePayload greeting,
                                       dial::RelayConnect relay, bool has_direct,
                                       std::optional<rt::WatchReceiver<std::optional<bool>>> p2p,
                                       rt::Clock& clock) {
  if (!relay) co_return plain_failure(no_relay_text());
  if (has_direct) co_await clock.sleep_for(kArmDelay);
  if (p2p) {
    // Give the peer-to-peer dial a head start of at most a second.
    rt::Deadline limit(clock, clock.now() + kP2pWait);
    (void)co_await rt::select(*p2p, limit);
  }
  auto out = co_await relay(std::move(target), std::move(greeting));
  co_return out;
}

rt::Task<> p2p_arm(dial::DialTarget target, secure::HandshakePayload greeting, P2pDial p2p,
                   bool has_direct, dial::LinkReadySink report,
                   rt::WatchSender<std::optional<bool>> outcome, rt::Clock& clock) {
  if (has_direct) co_await clock.sleep_for(kArmDelay);
  auto linked = std::make_shared<std::atomic<bool>>(false);
  // Built before the await: gcc 12 mishandles temporaries inside co_await.
  dial::LinkReadySink sink = [report = std::move(report), linked](dial::LinkReady ready) {
    linked->store(true);
    if (report) report(std::move(ready));
  };
  auto attempt = p2p(std::move(target), std::move(greeting), std::nullopt, std::move(sink));
  co_await std::move(attempt);
  outcome.send(linked->load());
}

// Reads the peer-to-peer outcome; a task that ended without one failed.
rt::Task<bool> p2p_outcome(rt::WatchReceiver<std::optional<bool>>& rx) {
  const bool fresh = co_await rx.changed();
  co_return fresh&& rx.get().value_or(false);
}

template <class T>
struct AbortOnExit {
  rt::JoinHandle<T>& handle;
  ~AbortOnExit() { handle.abort(); }
};

bool is_access_code(std::string_view code) {
  static constexpr std::array<std::string_view, 4> kCodes{
      "sign_in_required", "account_mismatch", "access_code_wrong", "access_code_required"};
  for (auto c : kCodes)
    if (c == code) return true;
  return false;
}

std::int64_t error_number(const dial::DialFailure& f) {
  return f.code ? static_cast<std::int64_t>(*f.code) : -1;
}
}  // namespace

secure::HandshakePayload own_greeting(std::string device_name, std::uint32_t device_kind) {
  secure::HandshakePayload p;
  p.device_name = std::move(device_name);
  p.app_version = std::string(dial::kAppVersion);
  p.device_kind = device_kind;
  return p;
}

std::string direct_route(const boost::asio::ip::address& ip) {
  return std::string(addrs::ip_is_local(ip) ? addrs::route::kLan : addrs::route::kDirect);
}

std::string not_on_network_text(std::string_view name) {
  return std::string(name) +
         std::string(i18n::i18n_pick(" 不在此网络上", " isn't on this network"));
}

std::string no_relay_text() {
  return std::string(i18n::i18n_pick("尚未设置中继服务器", "No relay is set up"));
}

DirectDial direct_path(rt::Clock& clock) {
  return [&clock](secure::SocketAddr addr, dial::DialTarget target,
                  secure::HandshakePayload greeting) {
    return dial::client_dial_addr(addr, std::move(target), std::move(greeting), clock);
  };
}

dial::RelayConnect relay_path(dial::RelayConnect connect, rt::Clock& clock) {
  return [connect = std::move(connect), &clock](dial::DialTarget target,
                                                secure::HandshakePayload greeting) {
    return dial::dial_relay(std::move(target), std::move(greeting), connect, clock);
  };
}

P2pDial p2p_path(std::shared_ptr<p2p::P2pState> state, p2p::P2pAddrInfo computer,
                 rt::Clock& clock) {
  return [state = std::move(state), computer = std::move(computer), &clock](
             dial::DialTarget target, secure::HandshakePayload greeting,
             std::optional<rt::WatchReceiver<bool>> stop, dial::LinkReadySink report) {
    return dial::client_p2p_attempt(state, computer, std::move(target), std::move(greeting),
                                    std::move(stop), std::move(report), clock);
  };
}

ConnectFailed connect_failure(const dial::DialTarget& target,
                              const std::optional<dial::DialFailure>& direct,
                              const std::optional<dial::DialFailure>& relay,
                              bool relay_configured) {
  static const dial::DialFailure kNone = plain_failure("connect failed");
  const dial::DialFailure& d = direct ? *direct : kNone;
  const dial::DialFailure& r = relay ? *relay : kNone;
  const dial::DialFailure* chosen = &d;
  if (error_number(r) != -1) {
    chosen = &r;
  } else if (error_number(d) != -1) {
    chosen = &d;
  } else if (relay_configured) {
    chosen = &r;
  }

  ConnectFailed out;
  out.device_id = target.device_id;
  out.error_number = error_number(*chosen);
  if (r.service && is_access_code(r.service->code)) out.service_code = r.service->code;
  if (const auto* other = chosen->error.as<secure::OtherProtocol>()) {
    out.version_mismatch = true;
    out.peer_protocol = other->theirs;
    out.text = secure::version_mismatch_text(other->theirs > 3, target.name);
  } else if (!out.service_code.empty() && chosen->service) {
    out.text = chosen->service->message;
  } else {
    out.text = chosen->text();
  }
  return out;
}

rt::Task<ConnectOutcome> connect_task(ConnectRequest request, Paths paths,
                                      dial::LinkReadySink p2p_report, Timing timing) {
  rt::Clock& clock = *timing.clock;
  const bool has_direct = !request.manual.empty() || !request.known.empty();
  const bool relay_configured = static_cast<bool>(paths.relay);
  auto ex = co_await boost::asio::this_coro::executor;

  // The peer-to-peer arm is a task of its own: it outlives this one unless
  // a direct link wins.
  std::optional<rt::WatchReceiver<std::optional<bool>>> p2p_rx;
  rt::JoinHandle<void> p2p_task;
  if (paths.p2p) {
    rt::WatchSender<std::optional<bool>> tx(std::nullopt);
    p2p_rx = tx.subscribe();
    p2p_task =
        rt::spawn_with_lang(ex, p2p_arm(request.target, request.greeting, paths.p2p, has_direct,
                                        std::move(p2p_report), std::move(tx), clock));
  }

  auto direct = rt::spawn_with_lang(ex, direct_arm(request, paths.direct, false));
  AbortOnExit<DirectArm> stop_direct{direct};
  auto relay = rt::spawn_with_lang(
      ex, relay_arm(request.target, request.greeting, paths.relay, has_direct, p2p_rx, clock));
  AbortOnExit<dial::RelayOutcome> stop_relay{relay};

  Never never;
  // Without a peer-to-peer arm its place is never polled.
  rt::WatchReceiver<std::optional<bool>> p2p_view = p2p_rx ? *p2p_rx : decltype(p2p_view){};
  Maybe<rt::JoinHandle<DirectArm>> direct_src{&direct, &never};
  Maybe<rt::JoinHandle<dial::RelayOutcome>> relay_src{&relay, &never};
  Maybe<rt::WatchReceiver<std::optional<bool>>> p2p_src{&p2p_view, &never, p2p_rx.has_value()};

  std::optional<dial::DialFailure> direct_error, relay_error;
  while (direct_src.on || relay_src.on) {
    const auto which = co_await rt::select(*timing.random, direct_src, relay_src, p2p_src);
    if (which == 0) {
      direct_src.on = false;
      auto out = co_await direct.join();
      if (out) {
        p2p_task.abort();
        co_return direct_linked(request.target.device_id, std::move(out).value());
      }
      direct_error = std::move(out).error();
    } else if (which == 1) {
      relay_src.on = false;
      auto out = co_await relay.join();
      if (out) co_return relay_linked(request.target.device_id, std::move(out).value(), false);
      relay_error = std::move(out).error();
    } else {
      p2p_src.on = false;
      const bool linked = co_await p2p_outcome(p2p_view);
      if (linked) co_return Quiet{};
    }
  }
  if (p2p_src.on) {
    const bool linked = co_await p2p_outcome(p2p_view);
    if (linked) co_return Quiet{};
  }
  co_return connect_failure(request.target, direct_error, relay_error, relay_configured);
}

rt::Task<std::optional<Linked>> direct_retry_task(ConnectRequest request, DirectDial direct,
                                                  bool local_only) {
  const std::string device_id = request.target.device_id;
  auto out = co_await direct_arm(std::move(request), std::move(direct), local_only);
  if (!out) co_return std::nullopt;
  co_return direct_linked(device_id, std::move(out).value());
}

rt::Task<> p2p_upgrade_task(dial::DialTarget target, secure::HandshakePayload greeting, P2pDial p2p,
                            dial::LinkReadySink report) {
  rt::WatchSender<bool> own(false);  // watched by nobody else
  // Built before the await: gcc 12 mishandles temporaries inside co_await.
  std::optional<rt::WatchReceiver<bool>> stop = own.subscribe();
  auto attempt = p2p(std::move(target), std::move(greeting), std::move(stop), std::move(report));
  co_await std::move(attempt);
}

rt::Task<std::optional<Linked>> relay_dial_task(dial::DialTarget target,
                                                secure::HandshakePayload greeting,
                                                dial::RelayConnect relay) {
  const std::string device_id = target.device_id;
  auto out = co_await relay(std::move(target), std::move(greeting));
  if (!out) {
    log::info(kTarget, "relay: " + out.error().text());
    co_return std::nullopt;
  }
  co_return relay_linked(device_id, std::move(out).value(), false);
}

rt::Task<RelayPickOutcome> relay_pick_task(RelayPickRequest request, RelayPickAsk ask, RelayVia via,
                                           rt::Clock& clock) {
  const std::string device_id = request.target.device_id;
  auto picked = co_await ask(device_id);
  if (picked) {
    if (!*picked) co_return Quiet{};  // the service offers no pick
    const service_records::RelayPick pick = std::move(**picked);
    if (pick.relay == request.current_relay) {
      log::info(kTarget, "relay: the guessed node is the one for both");
      co_return Quiet{};
    }
    auto out = co_await via(pick, std::move(request.target), std::move(request.greeting));
    if (out) co_return relay_linked(device_id, std::move(out).value(), true);
    log::info(kTarget, "relay: " + out.error().text());
  } else {
    log::info(kTarget, "relay pick: " + picked.error().describe());
  }
  if (request.attempt + 1 >= kRelayPickAttempts) co_return Quiet{};
  co_await clock.sleep_for(kRelayPickRetry);
  co_return RelayPickDue{device_id, request.generation, request.attempt + 1};
}

rt::Task<RelayPickDue> relay_pick_timer(std::string device_id, std::uint64_t generation,
                                        rt::Clock& clock) {
  co_await clock.sleep_for(kRelayPickDelay);
  co_return RelayPickDue{std::move(device_id), generation, 0};
}

rt::Task<> route_watch_task(rt::WatchReceiver<std::vector<p2p::PathInfo>> paths,
                            std::string device_id, std::uint64_t generation,
                            std::function<bool(RouteChanged)> report) {
  for (;;) {
    const bool more = co_await paths.changed();
    if (!more) co_return;
    if (!report(RouteChanged{p2p::p2p_route_kind(paths.get()), device_id, generation})) co_return;
  }
}

}  // namespace tamba::core::connect
