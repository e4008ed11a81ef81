#include "tamba-core/host/install/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "tamba-core/host/host_util/os_error.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/host/install/paths.hpp"
#include "tamba-core/host/rc_files/rc_file.hpp"

namespace tamba::core::install {

namespace fs = std::filesystem;

namespace {

struct Markers {
  std::string_view begin, end;
};
constexpr Markers kCurrent{"# >>> xx shell integration >>>", "# <<< xx shell integration <<<"};
constexpr Markers kOlder{"# >>> Tamba shell 集成 >>>", "# <<< Tamba shell 集成 <<<"};

std::string_view init_line(std::string_view shell) {
  if (shell == "bash") {
    return R"~(if [ -n "$XX_SESSION_ID" ] && command -v xx >/dev/null 2>&1; then eval "$(xx shell-init bash)"; fi)~";
  }
  if (shell == "fish")
    return "if set -q XX_SESSION_ID; and command -q xx; xx shell-init fish | source; end";
  if (shell == "powershell") {
    return "if ($env:XX_SESSION_ID -and (Get-Command xx -ErrorAction SilentlyContinue)) { xx "
           "shell-init powershell | Out-String | Invoke-Expression }";
  }
  return R"~(if [ -n "$XX_SESSION_ID" ] && command -v xx >/dev/null 2>&1; then eval "$(xx shell-init zsh)"; fi)~";
}

std::string snippet(std::string_view shell, const Markers& m) {
  std::string s = "\n";
  s += m.begin;
  s += '\n';
  s += init_line(shell);
  s += '\n';
  s += m.end;
  s += '\n';
  return s;
}

std::optional<Markers> block_of(std::string_view text) {
  if (text.find(kCurrent.begin) != std::string_view::npos) return kCurrent;
  if (text.find(kOlder.begin) != std::string_view::npos) return kOlder;
  return std::nullopt;
}

// The documents folder after the XDG user-directories convention.
fs::path documents_dir() {
  const fs::path home = home_dir_or_dot();
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    config = x;
  } else {
    config = home / ".config";
  }
  if (auto text = rc_files::read_text(config / "user-dirs.dirs")) {
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      std::string_view line = trim_space(rest.substr(0, lf));
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
      if (line.substr(0, key.size()) != key) continue;
      std::string_view value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (value.substr(0, 6) == "$HOME/") {
        std::string_view sub = value.substr(6);
        if (!sub.empty()) return home / std::string(sub);
      } else if (!value.empty() && value.front() == '/') {
        return std::string(value);
      }
    }
  }
  return home / "Documents";
}

bool is_supported(std::string_view shell) {
  auto all = supported_shells();
  return std::find(all.begin(), all.end(), shell) != all.end();
}

}  // namespace

std::vector<std::string> supported_shells() { return {"zsh", "bash", "fish"}; }

fs::path shell_rc_paths(std::string_view shell) {
  const fs::path home = home_dir_or_dot();
  if (shell == "bash") return home / ".bashrc";
  if (shell == "zsh") {
    if (const char* z = std::getenv("ZDOTDIR")) return fs::path(z) / ".zshrc";
    return home / ".zshrc";
  }
  if (shell == "fish") {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    fs::path config = (x && *x == '/') ? fs::path(x) : home / ".config";
    return config / "fish" / "config.fish";
  }
  return documents_dir() / "PowerShell" / "Microsoft.PowerShell_profile.ps1";
}

std::string shell_integration_snippet(std::string_view shell) { return snippet(shell, kCurrent); }

std::vector<ShellStatus> shell_integration_status() {
  std::vector<ShellStatus> out;
  for (const auto& shell : supported_shells()) {
    ShellStatus st;
    st.shell = shell;
    st.path = shell_rc_paths(shell);
    if (shell == "zsh") {
      st.available = path_exists("/bin/zsh") || find_on_path("zsh").has_value();
    } else if (shell == "bash") {
      st.available = path_exists("/bin/bash") || find_on_path("bash").has_value();
    } else {
      st.available = find_on_path("fish").has_value() || path_exists("/opt/homebrew/bin/fish");
    }
    auto text = rc_files::read_text(st.path);
    st.installed = text && block_of(*text).has_value();
    out.push_back(std::move(st));
  }
  return out;
}

Result<std::string> shell_integration_install(std::string_view shell) {
  if (!is_supported(shell)) return Error(host_util::fill("unsupported shell {}", {shell}));
  const fs::path path = shell_rc_paths(shell);
  auto read = rc_files::rc_file_guard(path);
  if (!read) return std::move(read).error();
  const bool missing = !read->has_value();
  if (!missing && block_of(**read)) return utf8_lossy(path.string());
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return Error(ec.message());
  std::string text = missing ? std::string() : **read;
  text += snippet(shell, kCurrent);
  if (auto ok = rc_files::atomic_file_write(path, std::move(text)); !ok)
    return std::move(ok).error();
  rc_files::note_created_file(path, missing);
  return utf8_lossy(path.string());
}

Result<void> shell_integration_uninstall(std::string_view shell) {
  const fs::path path = shell_rc_paths(shell);
  auto read = rc_files::read_text(path);
  if (!read) return {};
  const std::string& text = *read;
  auto pair = block_of(text);
  if (!pair) return {};
  std::string new_text;
  const std::string whole = snippet(shell, *pair);
  if (auto at = text.find(whole); at != std::string::npos) {
    new_text = text.substr(0, at) + text.substr(at + whole.size());
  } else {
    auto b = text.find(pair->begin);
    auto e = b == std::string::npos ? b : text.find(pair->end, b);
    if (b == std::string::npos || e == std::string::npos) return {};
    std::size_t cut_begin = (b > 0 && text[b - 1] == '\n') ? b - 1 : b;
    std::size_t cut_end = e + pair->end.size();
    if (cut_end < text.size()) (void)host_util::next_code_point(text, cut_end);
    new_text = text.substr(0, cut_begin) + text.substr(cut_end);
  }
  const auto listed = rc_files::created_files_list();
  const bool created =
      std::find(listed.begin(), listed.end(), utf8_lossy(path.string())) != listed.end();
  if (trim_space(new_text).empty() && created) {
    if (auto ok = rc_files::remove_through_links(path); !ok) return ok;
  } else if (auto ok = rc_files::atomic_file_write(path, std::move(new_text)); !ok) {
    return ok;
  }
  rc_files::note_created_file(path, false);
  return {};
}

}  // namespace tamba::core::install
