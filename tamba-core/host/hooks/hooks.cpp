#include "tamba-core/host/hooks/hooks.hpp"

#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>

#include "tamba-core/host/host_util/os_error.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/host/install/login_shell.hpp"
#include "tamba-core/host/install/paths.hpp"
#include "tamba-core/host/install/shim.hpp"
#include "tamba-core/host/json_text/json_text.hpp"
#include "tamba-core/host/rc_files/rc_file.hpp"
#include "tamba-core/host/spawn/spawn.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::hooks {

namespace fs = std::filesystem;
namespace json = boost::json;
using i18n::i18n_pick;

namespace {

constexpr std::array<std::string_view, 6> kEvents = {
    "SessionStart", "UserPromptSubmit", "PermissionRequest", "Notification", "PreCompact", "Stop"};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string quote_single(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

bool group_is_ours(const json::value& group, HookRecogniser ours) {
  const auto* g = group.if_object();
  if (!g) return false;
  const auto* hooks = g->if_contains("hooks");
  if (!hooks || !hooks->is_array()) return false;
  for (const auto& record : hooks->get_array()) {
    const auto* r = record.if_object();
    if (!r) continue;
    const auto* cmd = r->if_contains("command");
    if (cmd && cmd->is_string() && ours(cmd->get_string())) return true;
  }
  return false;
}

bool value_has_ours(const json::value& top, HookRecogniser ours) {
  const auto* o = top.if_object();
  if (!o) return false;
  const auto* hooks = o->if_contains("hooks");
  if (!hooks || !hooks->is_object()) return false;
  for (const auto& event : hooks->get_object()) {
    const auto* groups = event.value().if_array();
    if (!groups) continue;
    for (const auto& g : *groups) {
      if (group_is_ours(g, ours)) return true;
    }
  }
  return false;
}

bool text_has_ours(std::string_view text, HookRecogniser ours) {
  auto parsed = json_text::json_parse(text);
  return parsed && value_has_ours(*parsed, ours);
}

bool file_has_ours(const fs::path& path, HookRecogniser ours) {
  auto text = rc_files::read_text(path);
  return text && text_has_ours(*text, ours);
}

json::object our_group(const std::string& word, std::string_view event) {
  json::object record;
  record["type"] = "command";
  record["command"] = host_util::fill("{} hook {}", {word, event});
  record["timeout"] = 5;
  json::array hooks;
  hooks.push_back(std::move(record));
  json::object group;
  group["hooks"] = std::move(hooks);
  return group;
}

json::object our_hooks(const std::string& word) {
  json::object hooks;
  for (auto event : kEvents) {
    json::array groups;
    groups.push_back(our_group(word, event));
    hooks[event] = std::move(groups);
  }
  return hooks;
}

void wrap_status_line(json::object& settings, const std::string& word) {
  auto* existing = settings.if_contains("statusLine");
  if (!existing) {
    json::object line;
    line["type"] = "command";
    line["command"] = host_util::fill("{} statusline", {word});
    settings["statusLine"] = std::move(line);
    return;
  }
  auto* line = existing->if_object();
  if (!line) return;
  if (const auto* type = line->if_contains("type");
      type && type->is_string() && type->get_string() != "command") {
    return;
  }
  auto* cmd = line->if_contains("command");
  if (!cmd || !cmd->is_string()) return;
  std::string current(cmd->get_string());
  auto parsed = status_line_parse(current);
  std::string to_wrap;
  if (parsed.ours) {
    to_wrap = parsed.wrapped.value_or("");
  } else {
    to_wrap = current;
  }
  if (!trim_space(to_wrap).empty()) {
    (*line)["command"] = host_util::fill("{} statusline --then {}", {word, quote_single(to_wrap)});
  } else {
    (*line)["command"] = host_util::fill("{} statusline", {word});
  }
}

struct BackupRecord {
  std::string path;
  std::optional<json::value> original;
  std::optional<std::string> written;
};

std::optional<BackupRecord> read_backup(std::string_view harness) {
  auto text = rc_files::read_text(hooks_backup_path(harness));
  if (!text) return std::nullopt;
  auto parsed = json_text::json_parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  BackupRecord r;
  if (const auto* p = o.if_contains("path"); p && p->is_string()) r.path = p->get_string();
  if (const auto* v = o.if_contains("original")) r.original = *v;
  if (const auto* w = o.if_contains("written"); w && w->is_string()) {
    r.written = std::string(w->get_string());
  }
  return r;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

Error hooks_format_error() {
  return Error(std::string(i18n_pick("hooks 的格式不对", "hooks isn't in the expected format")));
}

// Restores a file to the bytes it had, or removes it when it had none.
void put_back(const fs::path& path, const std::optional<std::string>& before) {
  if (before) {
    (void)rc_files::atomic_file_write(path, *before);
  } else {
    (void)rc_files::remove_through_links(path);
  }
}

}  // namespace

fs::path claude_config_dir() {
  if (const char* v = std::getenv("CLAUDE_CONFIG_DIR"); v && *v) return v;
  if (auto shell = install::login_shell_env("CLAUDE_CONFIG_DIR")) return *shell;
  return install::home_dir_or_dot() / ".claude";
}

fs::path claude_settings_path() { return claude_config_dir() / "settings.json"; }

fs::path codex_home() {
  if (const char* v = std::getenv("CODEX_HOME")) return v;
  return install::home_dir_or_dot() / ".codex";
}

fs::path codex_hooks_path() { return codex_home() / "hooks.json"; }
fs::path codex_config_path() { return codex_home() / "config.toml"; }

fs::path hooks_backup_path(std::string_view harness) {
  return home::paths_home() / (std::string(harness) + "-hooks-backup.json");
}

bool claude_hook_command(std::string_view command) {
  auto t = trim_space(command);
  if (t.find("xx") == std::string_view::npos) return false;
  for (auto event : kEvents) {
    if (ends_with(t, " hook " + std::string(event))) return true;
  }
  return false;
}

bool codex_hook_command(std::string_view command) {
  auto t = trim_space(command);
  return ends_with(t, " hook codex-PermissionRequest") && t.find("xx") != std::string_view::npos;
}

StatusLineCommand status_line_parse(std::string_view command) {
  auto t = trim_space(command);
  auto at = t.find(" statusline");
  if (at == std::string_view::npos || t.substr(0, at).find("xx") == std::string_view::npos) {
    return {};
  }
  auto rest = trim_space(t.substr(at + 11));
  if (rest.substr(0, 6) != "--then") return {true, std::nullopt};
  auto wrapped = trim_space(rest.substr(6));
  if (wrapped.size() >= 2 && wrapped.front() == '\'' && wrapped.back() == '\'') {
    return {true, replace_all(std::string(wrapped.substr(1, wrapped.size() - 2)), "'\\''", "'")};
  }
  return {true, std::string(wrapped)};
}

namespace {
constexpr HarnessHooks kTable[] = {
    {"claude", claude_hooks_status, claude_hooks_uninstall, claude_hooks_install},
    {"codex", codex_hooks_status, codex_hooks_uninstall, nullptr},
};
}  // namespace

const HarnessHooks* find_harness_hooks(std::string_view name) {
  for (const auto& row : kTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::vector<std::pair<const HarnessHooks*, HookStatus>> hooks_status_entry(const fs::path& xx) {
  std::vector<std::pair<const HarnessHooks*, HookStatus>> out;
  for (const auto& row : kTable) {
    HookStatus st = row.status(xx);
    if (row.install || st.installed) out.emplace_back(&row, std::move(st));
  }
  return out;
}

HookStatus claude_hooks_status(const fs::path& xx) {
  HookStatus st;
  st.harness = "claude";
  const fs::path settings = claude_settings_path();
  st.path = path_text(settings);
  st.installed = file_has_ours(settings, claude_hook_command);
  st.present = install::path_exists(claude_config_dir()) ||
               install::find_on_path("claude").has_value() ||
               install::path_exists(install::home_dir_or_dot() / ".local" / "bin" / "claude");
  const std::string word = install::shim_command_word(xx);
  json::object preview;
  preview["hooks"] = our_hooks(word);
  json::object scratch;
  if (auto text = rc_files::read_text(settings)) {
    if (auto parsed = json_text::json_parse(*text); parsed && parsed->is_object()) {
      if (const auto* line = parsed->get_object().if_contains("statusLine")) {
        scratch["statusLine"] = *line;
      }
    }
  }
  wrap_status_line(scratch, word);
  preview["statusLine"] = scratch["statusLine"];
  st.preview = json_text::json_pretty(preview);
  return st;
}

HookStatus codex_hooks_status(const fs::path&) {
  HookStatus st;
  st.harness = "codex";
  st.path = path_text(codex_hooks_path());
  st.present = install::path_exists(codex_home()) || install::find_on_path("codex").has_value();
  st.installed = file_has_ours(codex_hooks_path(), codex_hook_command);
  if (!st.installed) {
    std::string config = rc_files::read_text(codex_config_path()).value_or("");
    st.installed = config.find("# >>> xx >>>") != std::string::npos ||
                   config.find("# >>> Tamba >>>") != std::string::npos;
  }
  return st;
}

Result<std::string> claude_hooks_install(const fs::path& xx) {
  if (auto ok = spawn::check_helper_program(xx); !ok) return std::move(ok).error();
  const std::string word = install::shim_command_word(xx);
  const fs::path settings_path = claude_settings_path();
  const std::string settings_text = path_text(settings_path);

  auto read = rc_files::rc_file_guard(settings_path);
  if (!read) return std::move(read).error();
  const std::optional<std::string>& before = *read;

  json::value settings = json::object();
  if (before && !trim_space(*before).empty()) {
    auto parsed = json_text::json_parse(*before);
    if (!parsed) return i18n::ctx_bad_json(std::move(parsed).error(), settings_path.string());
    settings = std::move(*parsed);
  }
  if (!settings.is_object()) {
    return Error(host_util::fill(i18n_pick("{} 的格式不对", "{} isn't in the expected format"),
                                 {settings_text}));
  }
  json::object& top = settings.get_object();
  if (!top.contains("hooks")) top["hooks"] = json::object();
  if (!top["hooks"].is_object()) return hooks_format_error();
  json::object& hooks = top["hooks"].get_object();
  for (auto event : kEvents) {
    if (!hooks.contains(event)) hooks[event] = json::array();
    auto* groups = hooks[event].if_array();
    if (!groups) return hooks_format_error();
    std::optional<std::size_t> first;
    json::array kept;
    for (std::size_t i = 0; i < groups->size(); ++i) {
      if (group_is_ours((*groups)[i], claude_hook_command)) {
        if (!first) first = kept.size();
      } else {
        kept.push_back((*groups)[i]);
      }
    }
    if (first) {
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*first), our_group(word, event));
    } else {
      kept.push_back(our_group(word, event));
    }
    *groups = std::move(kept);
  }
  wrap_status_line(top, word);
  std::string new_text = json_text::json_pretty(settings) + "\n";

  std::error_code ec;
  fs::create_directories(settings_path.parent_path(), ec);
  if (ec) return Error(ec.message());

  // What the backup record should keep as the file's content from before
  // the first install; nothing when that can no longer be known.
  std::optional<json::value> earlier;
  if (auto record = read_backup("claude"); record && record->path == settings_text) {
    if (record->written == before) earlier = record->original.value_or(json::value());
  } else if (!(before && text_has_ours(*before, claude_hook_command))) {
    earlier = before ? json::value(json::string(*before)) : json::value();
  }

  (void)home::paths_ensure_home();
  const fs::path backup = hooks_backup_path("claude");
  if (earlier) {
    // The backup goes down before the settings change, so that no failure
    // can lose the user's original content.
    const std::optional<std::string> old_backup = rc_files::read_text(backup);
    json::object record;
    record["path"] = settings_text;
    record["original"] = *earlier;
    record["written"] = new_text;
    if (auto ok = rc_files::atomic_file_write(backup, json_text::json_compact(record)); !ok) {
      return std::move(ok).error();
    }
    if (auto ok = rc_files::atomic_file_write(settings_path, new_text); !ok) {
      put_back(backup, old_backup);
      return std::move(ok).error();
    }
  } else {
    if (auto ok = rc_files::atomic_file_write(settings_path, new_text); !ok)
      return std::move(ok).error();
    ::unlink(backup.c_str());
  }
  return settings_text;
}

Result<void> agent_hooks_remove(const fs::path& hooks_file, std::string_view harness,
                                HookRecogniser ours, bool status_line) {
  const auto record = read_backup(harness);
  const auto text = rc_files::read_text(hooks_file);
  const fs::path backup = hooks_backup_path(harness);
  if (record && text && record->path == path_text(hooks_file) && record->written == *text) {
    if (record->original && record->original->is_string()) {
      if (auto ok =
              rc_files::atomic_file_write(hooks_file, std::string(record->original->get_string()));
          !ok) {
        return std::move(ok).error();
      }
    } else if (auto ok = rc_files::remove_through_links(hooks_file); !ok) {
      return ok;
    }
    ::unlink(backup.c_str());
    return {};
  }
  if (!text) return {};
  auto parsed = json_text::json_parse(*text);
  if (!parsed) return std::move(parsed).error();
  json::value& value = *parsed;
  if (auto* top = value.if_object()) {
    if (auto* hooks_v = top->if_contains("hooks"); hooks_v && hooks_v->is_object()) {
      json::object& hooks = hooks_v->get_object();
      for (auto& event : hooks) {
        if (auto* groups = event.value().if_array()) {
          json::array kept;
          for (auto& g : *groups) {
            if (!group_is_ours(g, ours)) kept.push_back(g);
          }
          *groups = std::move(kept);
        }
      }
      for (auto it = hooks.begin(); it != hooks.end();) {
        const auto* groups = it->value().if_array();
        if (groups && groups->empty()) {
          it = hooks.stable_erase(it);
        } else {
          ++it;
        }
      }
      if (hooks.empty()) top->stable_erase("hooks");
    }
    if (status_line) {
      if (auto* line_v = top->if_contains("statusLine"); line_v && line_v->is_object()) {
        auto& line = line_v->get_object();
        if (const auto* cmd = line.if_contains("command"); cmd && cmd->is_string()) {
          auto parsed_line = status_line_parse(cmd->get_string());
          if (parsed_line.ours && parsed_line.wrapped) {
            line["command"] = *parsed_line.wrapped;
          } else if (parsed_line.ours) {
            top->stable_erase("statusLine");
          }
        }
      }
    }
  }
  if (auto ok = rc_files::atomic_file_write(hooks_file, json_text::json_pretty(value) + "\n");
      !ok) {
    return std::move(ok).error();
  }
  ::unlink(backup.c_str());
  return {};
}

Result<void> claude_hooks_uninstall() {
  return agent_hooks_remove(claude_settings_path(), "claude", claude_hook_command, true);
}

Result<void> codex_hooks_uninstall() {
  if (auto ok = agent_hooks_remove(codex_hooks_path(), "codex", codex_hook_command, false); !ok) {
    return ok;
  }
  const fs::path config = codex_config_path();
  auto text = rc_files::read_text(config);
  if (!text) return {};
  std::string_view begin_marker, end_marker;
  if (text->find("# >>> xx >>>") != std::string::npos) {
    begin_marker = "# >>> xx >>>";
    end_marker = "# <<< xx <<<";
  } else if (text->find("# >>> Tamba >>>") != std::string::npos) {
    begin_marker = "# >>> Tamba >>>";
    end_marker = "# <<< Tamba <<<";
  } else {
    return {};
  }
  auto b = text->find(begin_marker);
  auto e = text->find(end_marker, b);
  if (b == std::string::npos || e == std::string::npos) return {};
  std::size_t cut_end = e + end_marker.size();
  if (cut_end < text->size()) (void)host_util::next_code_point(*text, cut_end);
  std::string new_text = text->substr(0, b) + text->substr(cut_end);
  const auto listed = rc_files::created_files_list();
  const bool created = std::find(listed.begin(), listed.end(), path_text(config)) != listed.end();
  if (trim_space(new_text).empty() && created) {
    if (auto ok = rc_files::remove_through_links(config); !ok) return ok;
  } else if (auto ok = rc_files::atomic_file_write(config, std::move(new_text)); !ok) {
    return ok;
  }
  rc_files::note_created_file(config, false);
  return {};
}

}  // namespace tamba::core::hooks
