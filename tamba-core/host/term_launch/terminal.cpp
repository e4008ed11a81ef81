#include "tamba-core/host/term_launch/terminal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "tamba-core/host/host_util/os_error.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/host/spawn/spawn.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::term_launch {

using i18n::i18n_pick;

namespace {

struct Entry {
  std::string_view id;
  std::string_view en;
  std::string_view zh;
};

constexpr Entry kApps[] = {
    {"gnome-terminal", "GNOME Terminal", "GNOME Terminal"},
    {"konsole", "Konsole", "Konsole"},
    {"xfce4-terminal", "Xfce Terminal", "Xfce Terminal"},
    {"kitty", "kitty", "kitty"},
    {"alacritty", "Alacritty", "Alacritty"},
    {"wezterm", "WezTerm", "WezTerm"},
    {"x-terminal-emulator", "Default terminal", "默认终端"},
};

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<TerminalApp> terminal_apps_list() {
  std::vector<TerminalApp> out;
  for (const auto& e : kApps) {
    if (on_path(e.id)) out.push_back({std::string(e.id), std::string(i18n_pick(e.zh, e.en))});
  }
  return out;
}

std::optional<std::vector<std::string>> terminal_argv(std::string_view app,
                                                      const TerminalLaunch& launch) {
  std::vector<std::string> words;
  words.push_back(launch.program.string());
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  const std::string dir = utf8_lossy(launch.cwd.string());
  std::vector<std::string> argv;
  if (app == "gnome-terminal") {
    argv = {"--working-directory=" + dir, "--"};
  } else if (app == "konsole") {
    argv = {"--workdir", dir, "-e"};
  } else if (app == "xfce4-terminal") {
    argv = {"--working-directory", dir, "-x"};
  } else if (app == "kitty") {
    argv = {"--directory", dir};
  } else if (app == "alacritty") {
    argv = {"--working-directory", dir, "-e"};
  } else if (app == "wezterm") {
    argv = {"start", "--cwd", dir, "--"};
  } else if (app == "x-terminal-emulator") {
    argv = {"-e"};
  } else {
    return std::nullopt;
  }
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

Result<void> terminal_open_in(std::string app, const TerminalLaunch& launch) {
  if (app.empty()) {
    auto apps = terminal_apps_list();
    if (!apps.empty()) app = apps.front().id;
  }
  auto argv = terminal_argv(app, launch);
  if (!argv) {
    if (app.empty()) {
      return Error(std::string(i18n_pick("没有找到终端 App", "No terminal app found")));
    }
    return Error(std::string(
        i18n_pick("这台电脑没有这个终端 App", "This computer has no such terminal app")));
  }
  spawn::SpawnRequest req;
  auto program = spawn::resolve_on_path(app);
  if (!program) {
    return host_util::os_error(ENOENT).context(i18n::ctx_start_text(app));
  }
  req.program = *program;
  req.args = std::move(*argv);
  req.cwd = launch.cwd;
  req.group = spawn::SpawnGroup::own_group;
  if (auto ok = spawn::spawn_detached(req); !ok) {
    return std::move(ok).error().context(i18n::ctx_start_text(app));
  }
  return {};
}

}  // namespace tamba::core::term_launch
