// Starts the stand-in daemon in a fresh data home through the administration
// task (nothing answers at first, so the task starts the program itself),
// prints the first administration events, then stops the task and the
// daemon and removes the home.
//   admin_demo [events]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tamba-core/host/admin/admin.hpp"

namespace {

namespace admin = tamba::core::admin;
namespace rt = tamba::core::rt;
namespace fs = std::filesystem;
namespace v1 = tamba::proto::v1;
using Case = v1::Envelope::Body::Case;

// One line per event; the daemon's pid is noted from its status.
std::string describe(const admin::AdminEvent& e, pid_t& daemon_pid) {
  if (std::holds_alternative<admin::Connected>(e)) return "Connected";
  if (auto* d = std::get_if<admin::Disconnected>(&e)) return "Disconnected: " + d->reason;
  if (auto* s = std::get_if<admin::SessionsSeen>(&e))
    return "Sessions: " + std::to_string(s->list.sessions.size()) +
           (s->all_devices ? " (all devices)" : "");
  if (auto* u = std::get_if<admin::UpdateAsk>(&e))
    return "UpdateAsk: call " + std::to_string(u->call_id);
  const auto& body = std::get<admin::DaemonReport>(e).body;
  switch (body.which()) {
    case Case::kStatusReply: {
      const auto& s = *body.status_reply();
      daemon_pid = static_cast<pid_t>(s.pid);
      return "Status: " + s.device_name + ", tambad " + s.version +
             (s.paused ? ", paused" : ", not paused");
    }
    case Case::kPeerList:
      return "Peers: " + std::to_string(body.peer_list()->peers.size());
    case Case::kSettings: {
      std::string text = "Settings:";
      for (const auto& [k, v] : body.settings()->values) text += " " + k + "=" + v;
      return text;
    }
    case Case::kAccountState:
      return "Account: " + (body.account_state()->email.empty() ? std::string("signed out")
                                                                : body.account_state()->email);
    case Case::kActivity:
      return "Activity";
    case Case::kError:
      return "DaemonError: " + body.error()->message;
    default:
      return "Other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 6;
  char tmpl[] = "/tmp/admin-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "bin");
  fs::create_symlink(TAMBA_DAEMON_STANDIN, root / "bin" / "tambad");
  std::ofstream(root / "home" / "tambad-script.json")
      << R"({"device_name": "demo-computer", "settings": {"theme": "dark", "lang": "en"},
            "sessions": [{"id": "s1", "title": "build"}]})";
  setenv("QUORLET_HOME", (root / "home").c_str(), 1);
  setenv("QUORLET_BIN_DIR", (root / "bin").c_str(), 1);
  std::printf("data home %s\n", (root / "home").c_str());

  rt::Runtime runtime(2);
  auto [events_tx, events_rx] = rt::unbounded_channel<admin::AdminEvent>();
  auto [commands_tx, commands_rx] = rt::unbounded_channel<admin::AdminCommand>();
  auto task = rt::spawn(runtime.executor(), admin::admin_task_run(
                                                [tx = std::move(events_tx)](admin::AdminEvent e) {
                                                  return tx.send(std::move(e));
                                                },
                                                std::move(commands_rx)));

  pid_t daemon_pid = 0;
  int shown = 0, exit_code = 0;
  while (shown < wanted) {
    auto e =
        rt::block_on(runtime.executor(), rt::timeout(std::chrono::seconds(20), events_rx.recv()));
    if (!e || !e.value()) {
      std::printf("no event within 20 s\n");
      exit_code = 1;
      break;
    }
    std::printf("event: %s\n", describe(*e.value(), daemon_pid).c_str());
    ++shown;
  }

  // Closing the command channel ends the task; then the daemon goes.
  { auto closing = std::move(commands_tx); }
  rt::block_on(runtime.executor(), task.join());
  std::printf("administration task ended\n");
  if (daemon_pid > 1) {
    ::kill(daemon_pid, SIGTERM);
    for (int i = 0; i < 50 && ::kill(daemon_pid, 0) == 0; ++i) ::usleep(100'000);
    std::printf("tambad stopped\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return exit_code;
}
