#include "tamba-core/host/install/login_shell.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/host/spawn/spawn.hpp"

namespace tamba::core::install {

std::optional<ShellRun> login_shell_run(const std::string& command, unsigned limit_seconds) {
  std::string shell = "/bin/zsh";
  if (const char* s = std::getenv("SHELL"); s && utf8_valid(s)) shell = s;
  spawn::SpawnRequest req;
  req.program = shell;
  req.args = {"-l", "-i", "-c", command};
  req.group = spawn::SpawnGroup::own_session;
  auto run = spawn::run_captured(req, std::chrono::seconds(limit_seconds));
  if (!run || !*run) return std::nullopt;
  const spawn::RunOutput& o = **run;
  return ShellRun{utf8_lossy(o.out), utf8_lossy(o.err), o.success()};
}

bool shell_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto head = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!head(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::optional<std::string> login_shell_env(const std::string& name) {
  if (!shell_identifier(name)) return std::nullopt;
  static std::mutex lock;
  static std::map<std::string, std::string> cache;
  std::lock_guard guard(lock);
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::string value;
    if (auto run = login_shell_run("printf %s \"${" + name + "}\"", 4)) {
      value = std::string(trim_space(run->out));
    }
    it = cache.emplace(name, std::move(value)).first;
  }
  if (it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace tamba::core::install
