// The local integration operations: the command-line shim, shell
// integration, agent hooks and programs, terminal windows, start at log-in
// and running a program without a window. Each runs on the bridge's worker
// pool and needs no core state.
#include <sys/wait.h>

#include <climits>
#include <cstdlib>

#include "tamba-base/text.hpp"
#include "tamba-base/text_filter.hpp"
#include "tamba-core/host/admin/admin.hpp"
#include "tamba-core/host/cli/agent_cli.hpp"
#include "tamba-core/host/cli/harness.hpp"
#include "tamba-core/host/hooks/hooks.hpp"
#include "tamba-core/host/install/shell.hpp"
#include "tamba-core/host/install/shim.hpp"
#include "tamba-core/host/spawn/spawn.hpp"
#include "tamba-core/host/term_launch/terminal.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/convert.hpp"
#include "tamba-ffi/records/api_records.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::ffi {
namespace {

namespace ops = bridge::ops;
namespace fs = std::filesystem;
using core::admin::bin_dir_path;

// These programs wait for as long as they take.
constexpr std::chrono::milliseconds kNoLimit{INT_MAX};

fs::path source() { return bin_dir_path("xx"); }

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

UiAgentCli agent_to_api(core::cli::AgentToolInfo info) {
  return UiAgentCli{std::move(info.harness), std::move(info.version), std::move(info.latest)};
}

// A name, or a prefix, one ':' and a name; each 1 to 64 of A-Z a-z 0-9 - _.
bool session_id_valid(std::string_view id) {
  auto part_ok = [](std::string_view part) {
    if (part.empty() || part.size() > 64) return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    return true;
  };
  std::size_t colon = 0;
  while (colon < id.size() && id[colon] != ':') ++colon;
  if (colon == id.size()) return part_ok(id);
  return part_ok(id.substr(0, colon)) && part_ok(id.substr(colon + 1));
}

std::string filled(std::string_view zh, std::string_view en, std::string_view value) {
  std::string text(i18n::i18n_pick(zh, en));
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// A bare name is looked up on PATH as a shell would; a relative path is
// taken from the current directory.
Result<fs::path> program_path(const std::string& program) {
  if (program.empty()) return Error("no program given");
  if (program.find('/') == std::string::npos) {
    auto found = core::spawn::resolve_on_path(program);
    if (!found) return Error(program + ": No such file or directory");
    return *found;
  }
  return fs::absolute(program);
}

// The daemon program with one argument, waited for.
Result<std::optional<core::spawn::RunOutput>> run_daemon(std::string arg) {
  const fs::path program = bin_dir_path("tambad");
  if (auto ok = core::spawn::check_helper_program(program); !ok) return std::move(ok).error();
  return core::spawn::run_captured(
      {program, {std::move(arg)}, std::nullopt, core::spawn::SpawnGroup::own_group}, kNoLimit);
}

const bridge::BodyRegistration<ops::cli_status> cli_status{[] {
  auto s = core::install::cli_shim_status(source());
  return UiCliStatus{std::move(s.path), s.present, s.ours};
}};

const bridge::BodyRegistration<ops::cli_install> cli_install{
    []() -> Result<std::string> { return core::install::cli_shim_install(source()); }};

const bridge::BodyRegistration<ops::cli_uninstall> cli_uninstall{[]() -> Result<void> {
  (void)core::install::cli_shim_uninstall(source());
  return {};
}};

const bridge::BodyRegistration<ops::shell_status> shell_status{[] {
  std::vector<UiShellStatus> out;
  for (auto& s : core::install::shell_integration_status()) {
    std::string snippet(trim_space(core::install::shell_integration_snippet(s.shell)));
    out.push_back(
        UiShellStatus{s.shell, path_text(s.path), s.available, s.installed, std::move(snippet)});
  }
  return out;
}};

const bridge::BodyRegistration<ops::shell_install> shell_install{
    [](std::string shell) -> Result<std::string> {
      auto path = core::install::shell_integration_install(shell);
      if (!path) return std::move(path).error();
      return utf8_lossy(*path);
    }};

const bridge::BodyRegistration<ops::shell_uninstall> shell_uninstall{
    [](std::string shell) -> Result<void> {
      return core::install::shell_integration_uninstall(shell);
    }};

const bridge::BodyRegistration<ops::harness_clis> harness_clis{[] {
  std::vector<UiAgentCli> out;
  for (auto& info : core::cli::agent_cli_list()) out.push_back(agent_to_api(std::move(info)));
  return out;
}};

const bridge::BodyRegistration<ops::harness_cli_update> harness_cli_update{
    [](std::string harness) -> Result<UiAgentCli> {
      auto info = core::cli::agent_cli_update(harness);
      if (!info) return std::move(info).error();
      return agent_to_api(std::move(*info));
    }};

const bridge::BodyRegistration<ops::installed_harnesses> installed_harnesses{[] {
  std::vector<UiHarness> out;
  for (const auto& command : core::cli::installed_harnesses_list())
    out.push_back(harness_of_id(command));
  return out;
}};

const bridge::BodyRegistration<ops::harness_hooks_status> hooks_status{[] {
  std::vector<UiHookStatus> out;
  for (auto& [row, s] : core::hooks::hooks_status_entry(source())) {
    std::string id(row->name);
    const core::cli::Harness* t = core::cli::harness_by_id(id);
    std::string name = t ? std::string(t->label) : id;
    out.push_back(UiHookStatus{std::move(id), std::move(name), s.present, utf8_lossy(s.path),
                               s.installed, false, std::move(s.preview)});
  }
  return out;
}};

Error no_hooks(std::string_view harness) { return Error("no hooks for " + std::string(harness)); }

const bridge::BodyRegistration<ops::harness_hooks_install> hooks_install{
    [](std::string harness) -> Result<std::string> {
      const fs::path xx = source();
      const core::hooks::HarnessHooks* row = core::hooks::find_harness_hooks(harness);
      if (row == nullptr || row->install == nullptr) return no_hooks(harness);
      auto path = row->install(xx);
      if (!path) return std::move(path).error();
      return utf8_lossy(*path);
    }};

const bridge::BodyRegistration<ops::harness_hooks_uninstall> hooks_uninstall{
    [](std::string harness) -> Result<void> {
      const core::hooks::HarnessHooks* row = core::hooks::find_harness_hooks(harness);
      if (row == nullptr) return no_hooks(harness);
      return row->uninstall();
    }};

const bridge::BodyRegistration<ops::terminal_apps> terminal_apps{[] {
  std::vector<UiTerminalApp> out;
  for (auto& app : core::term_launch::terminal_apps_list())
    out.push_back(UiTerminalApp{std::move(app.id), std::move(app.name)});
  return out;
}};

const bridge::BodyRegistration<ops::open_in_terminal> open_in_terminal{
    [](std::string session_id, std::string terminal) -> Result<void> {
      if (!session_id_valid(session_id))
        return Error(
            filled("会话编号不对：{}", "Not a session ID: {}", keep_printable(session_id, 80)));
      const fs::path xx = source();
      std::error_code ec;
      // Only an absolute path: a bare name would be looked up in some
      // current directory.
      if (!xx.is_absolute() || !fs::exists(xx, ec))
        return Error(filled("找不到 {}", "Can't find {}", path_text(xx)));
      const char* home = std::getenv("HOME");
      fs::path cwd = home && *home ? fs::path(home) : fs::path(".");
      return core::term_launch::terminal_open_in(std::move(terminal),
                                                 {xx, {"attach", session_id}, cwd});
    }};

const bridge::BodyRegistration<ops::run_hidden> run_hidden{
    [](std::string program, std::vector<std::string> args) -> Result<UiProcessOutput> {
      auto path = program_path(program);
      if (!path) return std::move(path).error();
      auto run = core::spawn::run_captured(
          {*path, std::move(args), std::nullopt, core::spawn::SpawnGroup::own_group}, kNoLimit);
      if (!run) return std::move(run).error();
      if (!*run) return Error(program + ": did not finish");
      const core::spawn::RunOutput& r = **run;
      const std::int32_t code = WIFEXITED(r.wait_status) ? WEXITSTATUS(r.wait_status) : -1;
      return UiProcessOutput{code, utf8_lossy(r.out), utf8_lossy(r.err)};
    }};

const bridge::BodyRegistration<ops::set_autostart> set_autostart{[](bool enabled) -> Result<void> {
  auto run = run_daemon(enabled ? "install" : "uninstall");
  if (!run) return std::move(run).error();
  if (!*run) return Error("tambad did not finish");
  if ((*run)->success()) return {};
  return Error(std::string(trim_space(utf8_lossy((*run)->err))));
}};

const bridge::BodyRegistration<ops::autostart_enabled> autostart_enabled{[] {
  auto run = run_daemon("installed");
  return run && *run && (*run)->success();
}};

}  // namespace
}  // namespace tamba::ffi
