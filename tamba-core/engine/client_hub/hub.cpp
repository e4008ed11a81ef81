#include "tamba-core/engine/client_hub/hub.hpp"

#include <algorithm>
#include <memory>

#include "tamba-core/engine/client_hub/routing.hpp"
#include "tamba-core/host/ipc/connect.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::client_hub {

namespace v1 = proto::v1;

namespace {

constexpr std::string_view kTarget = "tamba_core::client::hub_flow";

struct Hub {
  std::optional<std::filesystem::path> program;
  rt::Receiver<HubRequest> requests;
  rt::Sender<HubReport> reports;
  HubContext ctx;

  rt::Task<std::size_t> select(const auto&... sources) {
    if (ctx.random) return rt::select(*ctx.random, requests, sources...);
    return rt::select(requests, sources...);
  }

  // Takes one waiting request and drops it; false when the channel closed.
  bool drop_request() { return requests.try_recv().has_value() || !requests.ready(); }

  // Connects while dropping what arrives meanwhile; none when the hub ends.
  rt::Task<std::optional<Result<ipc::DaemonLink>>> connect() {
    auto attempt = rt::spawn(co_await boost::asio::this_coro::executor,
                             ipc::ipc_ensure_daemon(program, ipc::kRoleHub, {}, *ctx.clock));
    for (;;) {
      if (co_await select(attempt) == 0) {
        if (!drop_request()) {
          attempt.abort();
          co_return std::nullopt;
        }
        continue;
      }
      co_return co_await attempt.join();
    }
  }

  // Pauses while dropping requests; false when the hub ends.
  rt::Task<bool> pause(rt::Clock::Duration delay) {
    rt::Deadline until(*ctx.clock, ctx.clock->now() + delay);
    for (;;) {
      if (co_await select(until) != 0) co_return true;
      if (!drop_request()) co_return false;
    }
  }

  enum class Ended { lost, hub_done };

  // Carries traffic both ways until the connection fails or the hub ends.
  rt::Task<Ended> serve(ipc::DaemonConnection& conn, const std::string& daemon_id) {
    RoutingTables tables;
    for (;;) {
      if (co_await select(conn.readable()) == 0) {
        auto item = requests.try_recv();
        if (!item) {
          if (requests.ready()) co_return Ended::hub_done;
          continue;
        }
        auto routed = hub_route_outgoing(tables, item->device_id, std::move(item->envelope));
        if (auto* send = std::get_if<RouteSend>(&routed)) {
          if (!co_await conn.send(std::move(send->envelope))) co_return Ended::lost;
        } else if (auto* answer = std::get_if<RouteAnswer>(&routed)) {
          reports.send(HubMessage{item->device_id, std::move(answer->reply)});
        }
        continue;
      }
      auto frame = co_await conn.next();
      if (!frame || !frame.value()) co_return Ended::lost;
      v1::Envelope& env = *frame.value();
      if (auto* list = env.body.peer_list()) {
        if (!reports.send(HubPeerList{std::move(*list)})) co_return Ended::hub_done;
        continue;
      }
      auto device = hub_route_incoming(tables, daemon_id, env);
      if (device && !reports.send(HubMessage{std::move(*device), std::move(env)})) {
        co_return Ended::hub_done;
      }
    }
  }

  rt::Task<> run() {
    rt::Clock::Duration delay = kFirstRetry;
    for (;;) {
      auto attempt = co_await connect();
      if (!attempt) co_return;
      if (!*attempt) {
        log::debug(kTarget, "tambad: " + attempt->error().message());
        if (!co_await pause(delay)) co_return;
        delay = std::min<rt::Clock::Duration>(delay * 2, kMaxRetry);
        continue;
      }
      delay = kFirstRetry;
      ipc::DaemonLink link = std::move(*attempt).value();
      const std::string daemon_id = link.hello.device_id;
      if (!reports.send(HubIdentity{daemon_id, link.hello.device_name})) co_return;
      v1::ListPeers watch;
      watch.watch = true;
      v1::Envelope::Body body;
      body.set_list_peers(watch);
      if (!co_await link.conn->send(proto::envelope_from_body(std::move(body)))) continue;
      if (co_await serve(*link.conn, daemon_id) == Ended::hub_done) co_return;
      log::info(kTarget, "tambad connection lost; connecting again");
      if (!reports.send(HubLost{})) co_return;
    }
  }
};

}  // namespace

rt::Task<> client_hub_run(std::optional<std::filesystem::path> program,
                          rt::Receiver<HubRequest> requests, rt::Sender<HubReport> reports,
                          HubContext ctx) {
  Hub hub{std::move(program), std::move(requests), std::move(reports), ctx};
  co_await hub.run();
}

}  // namespace tamba::core::client_hub
