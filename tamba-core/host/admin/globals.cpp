// The process-wide slots of the administration: the helper-program
// directory, the task's command sender and the request counter.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "tamba-core/host/admin/admin.hpp"

namespace tamba::core::admin {

namespace {

struct BinDirGlobal {
  std::mutex mu;
  std::optional<std::string> dir;
};
BinDirGlobal& bin_dir_global() {
  static auto* g = new BinDirGlobal;
  return *g;
}

// Filled by the first admin_start and never emptied, also once the task
// has ended: a later start does nothing.
struct AdminGlobal {
  std::mutex mu;
  std::optional<rt::Sender<AdminCommand>> sender;
};
AdminGlobal& admin_global() {
  static auto* g = new AdminGlobal;
  return *g;
}

std::atomic<std::uint64_t> next_request_id{1};

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

// Sends under the lock; false without a sender or once the task has ended.
bool send_command(AdminCommand& command) {
  auto& g = admin_global();
  std::lock_guard lk(g.mu);
  return g.sender && g.sender->send(std::move(command));
}

}  // namespace

void set_bin_dir_override(const std::optional<std::string>& dir) {
  if (!dir || dir->empty()) return;
  auto& g = bin_dir_global();
  std::lock_guard lk(g.mu);
  g.dir = *dir;
}

std::filesystem::path bin_dir_path(std::string_view name) {
  std::string dir;
  {
    auto& g = bin_dir_global();
    std::lock_guard lk(g.mu);
    if (g.dir) dir = *g.dir;
  }
  if (dir.empty()) {
    if (const char* env = std::getenv("QUORLET_BIN_DIR")) {
      dir = env;
      if (dir.empty()) return std::filesystem::path(name);
    } else {
      dir = executable_dir();
    }
  }
  if (dir.empty()) return std::filesystem::path(name);
  return std::filesystem::path(dir) / name;
}

bool admin_start(AdminSink sink, const rt::Executor& executor, AdminContext ctx) {
  auto& g = admin_global();
  std::lock_guard lk(g.mu);
  if (g.sender) return false;
  auto [tx, rx] = rt::unbounded_channel<AdminCommand>();
  g.sender = std::move(tx);
  rt::spawn(executor, admin_task_run(std::move(sink), std::move(rx), ctx));
  return true;
}

void admin_post(AdminCommand command) { (void)send_command(command); }

void admin_post_request(v1::Envelope::Body body) { admin_post(AdminPost{std::move(body)}); }

rt::Task<Result<v1::FeedbackReply>> admin_request_timed(v1::FeedbackRequest::Action action,
                                                        rt::Clock& clock) {
  const std::uint64_t id = next_request_id.fetch_add(1);
  auto [tx, rx] = rt::oneshot<v1::FeedbackReply>();
  AdminCommand command = AdminRequest{std::move(action), id, std::move(tx)};
  if (!send_command(command)) co_return Error("admin not started");
  auto answer = co_await rt::timeout(clock, kRequestLimit, rx.recv());
  if (!answer) co_return Error("feedback request timed out");
  if (!answer.value()) co_return Error("tambad disconnected");
  co_return std::move(*answer.value());
}

}  // namespace tamba::core::admin
