#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <unordered_map>

#include "tamba-core/host/admin/admin.hpp"
#include "tamba-core/host/ipc/connect.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-proto/frame/codec.hpp"

namespace tamba::core::admin {

namespace {

constexpr std::string_view kTarget = "tamba_ffi::api::admin";
using Case = v1::Envelope::Body::Case;

v1::Envelope::Body body_of(auto setter) {
  v1::Envelope::Body body;
  setter(body);
  return body;
}

// Whether the process is still there (signal 0 reaches it).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The state of one connection.
struct Conn {
  ipc::DaemonConnection* conn = nullptr;
  std::deque<bool> pending_list_flags;
  std::unordered_map<std::uint64_t, rt::OneshotSender<v1::FeedbackReply>> pending_replies;
  std::uint32_t status_owed = 1;
  std::uint32_t sessions_owed = 1;
  std::optional<v1::StatusReply> last_status;
  std::optional<v1::SessionList> last_own_sessions;
  bool alive = true;
  bool refresh_due = false;
};

class Task {
 public:
  Task(AdminSink sink, rt::Receiver<AdminCommand> commands, AdminContext ctx)
      : sink_(std::move(sink)), commands_(std::move(commands)), ctx_(ctx) {}

  rt::Task<> run() {
    for (;;) {
      auto link = co_await connect();
      if (!link) {
        if (!sink_(Disconnected{link.error().message()})) co_return;
        if (!co_await pause_dropping(retry_delay_)) co_return;
        retry_delay_ = std::min<rt::Clock::Duration>(retry_delay_ * 2, kMaxRetry);
        continue;
      }
      retry_delay_ = kFirstRetry;
      if (!sink_(Connected{})) co_return;
      auto reason = co_await serve(link->conn.get());
      conn_state_.reset();
      if (!reason) co_return;
      if (!sink_(Disconnected{std::move(*reason)})) co_return;
      co_await ctx_.clock->sleep_for(retry_delay_);
      // The connection and its pending requests go here; their waiters
      // see the daemon as disconnected.
    }
  }

 private:
  // One pass: connect, and start the daemon when nothing answers.
  rt::Task<Result<ipc::DaemonLink>> connect() {
    return ipc::ipc_ensure_daemon(bin_dir_path("tambad"), ipc::kRoleAdmin, {"activity", "update"},
                                  *ctx_.clock);
  }

  rt::Task<std::size_t> select(const auto&... sources) {
    if (ctx_.random) return rt::select(*ctx_.random, commands_, sources...);
    return rt::select(commands_, sources...);
  }

  // Waits, dropping every command that arrives; false when the channel closed.
  rt::Task<bool> pause_dropping(rt::Clock::Duration delay) {
    rt::Deadline until(*ctx_.clock, ctx_.clock->now() + delay);
    for (;;) {
      if (co_await select(until) != 0) co_return true;
      auto command = commands_.try_recv();
      if (!command) {
        if (commands_.ready()) co_return false;
        continue;
      }
      // A dropped request's waiter learns at once: its sender goes here.
    }
  }

  rt::Task<> send(v1::Envelope::Body body) {
    Conn& c = *conn_state_;
    if (!co_await c.conn->send(proto::envelope_from_body(std::move(body)))) c.alive = false;
  }

  rt::Task<> send_status_and_sessions(bool all_devices) {
    co_await send(body_of([](auto& b) { b.set_get_status({}); }));
    v1::ListSessions list;
    list.all_devices = all_devices;
    co_await send(body_of([&](auto& b) { b.set_list_sessions(std::move(list)); }));
  }

  // An answer owed for every part: status, sessions (with the flag), peers.
  rt::Task<> refresh(bool all_devices) {
    Conn& c = *conn_state_;
    c.pending_list_flags.push_back(all_devices);
    ++c.status_owed;
    ++c.sessions_owed;
    co_await send_status_and_sessions(all_devices);
    co_await send(body_of([](auto& b) { b.set_list_peers({}); }));
  }

  // Serves one connection; the reason it ended, or none when the task ends.
  rt::Task<std::optional<std::string>> serve(ipc::DaemonConnection* connection) {
    conn_state_.emplace();
    Conn& c = *conn_state_;
    c.conn = connection;
    ipc::DaemonConnection& conn = *connection;
    co_await send(body_of([](auto& b) { b.set_get_status({}); }));
    co_await send(body_of([](auto& b) { b.set_list_sessions({}); }));
    co_await send(body_of([](auto& b) { b.set_list_peers({}); }));
    co_await send(body_of([](auto& b) { b.set_get_settings({}); }));
    co_await send(body_of([](auto& b) { b.set_account_refresh({}); }));
    // The first tick is at once: the answers just asked for.
    rt::Deadline tick(*ctx_.clock, ctx_.clock->now() + kPollInterval);

    for (;;) {
      if (!c.alive) co_return "tambad closed the connection";
      const std::size_t which = co_await select(tick, conn.readable());
      if (which == 0) {
        auto command = commands_.try_recv();
        if (!command) {
          if (commands_.ready()) co_return std::nullopt;
          continue;
        }
        co_await handle_command(std::move(*command));
      } else if (which == 1) {
        tick.at += kPollInterval;
        c.pending_list_flags.push_back(false);
        co_await send_status_and_sessions(false);
      } else {
        auto frame = co_await conn.next();
        if (!frame) co_return frame.error().to_string();
        if (!frame.value()) co_return "tambad stopped";
        v1::Envelope& env = *frame.value();
        if (env.body.empty()) continue;
        c.refresh_due = false;
        auto outcome = co_await dispatch(std::move(env.body));
        if (outcome.replaced) co_return std::move(outcome.replaced);
        if (outcome.event && !sink_(std::move(*outcome.event))) co_return std::nullopt;
        if (c.refresh_due) co_await refresh(false);
      }
    }
  }

  rt::Task<> handle_command(AdminCommand command) {
    Conn& c = *conn_state_;
    if (auto* req = std::get_if<AdminRequest>(&command)) {
      v1::FeedbackRequest fr;
      fr.req_id = req->id;
      fr.action = std::move(req->action);
      c.pending_replies.insert_or_assign(req->id, std::move(req->reply));
      co_await send(body_of([&](auto& b) { b.set_feedback_request(std::move(fr)); }));
    } else if (auto* post = std::get_if<AdminPost>(&command)) {
      co_await send(std::move(post->body));
    } else {
      co_await refresh(std::get<AdminRefresh>(command).all_devices);
    }
  }

  struct Outcome {
    std::optional<AdminEvent> event;
    std::optional<std::string> replaced;  // the connection ends with this reason
  };

  rt::Task<Outcome> dispatch(v1::Envelope::Body body) {
    Conn& c = *conn_state_;
    switch (body.which()) {
      case Case::kSessionList:
        co_return Outcome{sessions_rule(std::move(*body.session_list())), {}};
      case Case::kStatusReply:
        co_return co_await status_rule(std::move(body));
      case Case::kSetPaused:
      case Case::kPairEnd:
      case Case::kUnpair:
        c.refresh_due = true;
        co_return Outcome{};
      case Case::kPairProgress:
        if (body.pair_progress()->state == 4) c.refresh_due = true;
        break;
      case Case::kActivity:
        c.refresh_due = true;
        break;
      case Case::kAccountState:
        if (!body.account_state()->busy) c.refresh_due = true;
        break;
      case Case::kCall: {
        const auto& call = *body.call();
        if (call.service != "app.update") co_return Outcome{};
        auto app = decode_update_app(call.payload.span());
        if (!app) co_return Outcome{};
        co_return Outcome{UpdateAsk{call.id, std::move(app->from_name), std::move(app->from_id)},
                          {}};
      }
      case Case::kFeedbackReply: {
        auto& reply = *body.feedback_reply();
        auto it = c.pending_replies.find(reply.req_id);
        if (it != c.pending_replies.end()) {
          auto sender = std::move(it->second);
          c.pending_replies.erase(it);
          sender.send(std::move(reply));
        }
        co_return Outcome{};
      }
      case Case::kError:
      case Case::kPairInfo:
      case Case::kPairRequest:
      case Case::kPairDecision:
      case Case::kPeerList:
      case Case::kSettings:
      case Case::kSpawnOptions:
      case Case::kFeedbackPush:
        break;
      default:
        co_return Outcome{};
    }
    co_return Outcome{DaemonReport{std::move(body)}, {}};
  }

  std::optional<AdminEvent> sessions_rule(v1::SessionList list) {
    Conn& c = *conn_state_;
    if (c.sessions_owed == 0 && !c.pending_list_flags.empty() && !c.pending_list_flags.front() &&
        c.last_own_sessions == list) {
      c.pending_list_flags.pop_front();
      return std::nullopt;
    }
    if (c.sessions_owed > 0) --c.sessions_owed;
    bool flag = false;
    if (!c.pending_list_flags.empty()) {
      flag = c.pending_list_flags.front();
      c.pending_list_flags.pop_front();
    }
    if (flag) {
      c.last_own_sessions.reset();
    } else {
      c.last_own_sessions = list;
    }
    return SessionsSeen{flag, std::move(list)};
  }

  rt::Task<Outcome> status_rule(v1::Envelope::Body body) {
    Conn& c = *conn_state_;
    const v1::StatusReply& reply = *body.status_reply();
    if (c.status_owed == 0 && c.last_status == reply) co_return Outcome{};
    c.last_status = reply;
    if (c.status_owed > 0) --c.status_owed;
    if (!version_checked_) {
      version_checked_ = true;
      if (ipc::ipc_version_cmp(reply.version, ipc::kAppVersion) &&
          co_await stop_outdated(static_cast<std::int32_t>(reply.pid))) {
        co_return Outcome{
            {}, "tambad " + reply.version + " replaced by " + std::string(ipc::kAppVersion)};
      }
    }
    co_return Outcome{DaemonReport{std::move(body)}, {}};
  }

  // Sends SIGTERM to the outdated daemon and waits a little for it to go.
  // Only the process that really is at the other end of the socket, run by
  // this user, is signalled: a reported pid alone could name anything.
  rt::Task<bool> stop_outdated(std::int32_t pid) {
    if (pid < 2) co_return false;
    auto peer = conn_state_->conn->peer_cred();
    if (!peer || peer->pid != pid || peer->uid != ::getuid()) {
      log::warn(kTarget, "tambad reported pid " + std::to_string(pid) +
                             ", which is not the process at the socket; not stopping it");
      co_return false;
    }
    if (::kill(pid, SIGTERM) != 0) co_return false;
    for (int i = 0; i < kGoneChecks && process_exists(pid); ++i) {
      co_await ctx_.clock->sleep_for(kGoneCheckPause);
    }
    co_return true;
  }

  AdminSink sink_;
  rt::Receiver<AdminCommand> commands_;
  std::optional<Conn> conn_state_;
  AdminContext ctx_;
  rt::Clock::Duration retry_delay_ = kFirstRetry;
  bool version_checked_ = false;
};

}  // namespace

rt::Task<> admin_task_run(AdminSink sink, rt::Receiver<AdminCommand> commands, AdminContext ctx) {
  Task task(std::move(sink), std::move(commands), ctx);
  co_await task.run();
}

}  // namespace tamba::core::admin
