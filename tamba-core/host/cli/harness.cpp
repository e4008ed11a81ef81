#include "tamba-core/host/cli/harness.hpp"

#include <filesystem>

#include "tamba-core/host/host_util/text.hpp"

namespace tamba::core::cli {

namespace {

using sv = std::string_view;

// clang-format off
constexpr sv kClaudeCommands[] = {"claude"};
constexpr sv kCodexCommands[] = {"codex"};
constexpr sv kAgyCommands[] = {"agy"};

constexpr HarnessMode kClaudeModes[] = {
    {"default", "manual", 0},          {"acceptEdits", "accept edits", 0},
    {"plan", "plan mode", 0},          {"bypassPermissions", "bypass permissions", 2},
    {"auto", "auto mode", 1},
};
constexpr HarnessMode kCodexModes[] = {{"default", "default", 0}, {"plan", "Plan mode", 0}};
constexpr HarnessMode kAgyModes[] = {
    {"default", "default", 0}, {"acceptEdits", "accept-edits", 0}, {"plan", "plan", 0},
    {"auto", "auto", 2}};

constexpr sv kClaudeAccept[] = {"--permission-mode", "acceptEdits"};
constexpr sv kClaudePlan[] = {"--permission-mode", "plan"};
constexpr sv kClaudeAuto[] = {"--permission-mode", "auto"};
constexpr sv kSkip[] = {"--dangerously-skip-permissions"};
constexpr HarnessPermission kClaudePerms[] = {
    {"", {}, false},
    {"acceptEdits", kClaudeAccept, false},
    {"plan", kClaudePlan, false},
    {"auto", kClaudeAuto, false},
    {"bypass", kSkip, true},
};
constexpr sv kCodexRead[] = {"--sandbox", "read-only"};
constexpr sv kCodexWorkspace[] = {"--sandbox", "workspace-write", "--ask-for-approval", "never"};
constexpr sv kCodexBypass[] = {"--dangerously-bypass-approvals-and-sandbox"};
constexpr HarnessPermission kCodexPerms[] = {
    {"", {}, false},
    {"readOnly", kCodexRead, false},
    {"workspace", kCodexWorkspace, false},
    {"bypass", kCodexBypass, true},
};
constexpr sv kAgyAccept[] = {"--mode", "accept-edits"};
constexpr sv kAgyPlan[] = {"--mode", "plan"};
constexpr sv kAgyAuto[] = {"--mode", "auto"};
constexpr HarnessPermission kAgyPerms[] = {
    {"", {}, false},
    {"acceptEdits", kAgyAccept, false},
    {"plan", kAgyPlan, false},
    {"auto", kAgyAuto, false},
    {"bypass", kSkip, true},
};

constexpr sv kModelArgs[] = {"--model", "{model}"};
constexpr sv kCodexModelArgs[] = {"-m", "{model}"};
constexpr sv kEffortArgs[] = {"--effort", "{effort}"};
constexpr sv kCodexEffortArgs[] = {"-c", "model_reasoning_effort={effort}"};
constexpr sv kEfforts[] = {"low", "medium", "high", "xhigh", "max"};
constexpr sv kCodexEfforts[] = {"minimal", "low", "medium", "high", "xhigh"};
constexpr sv kAgyMarkers[] = {".app/Contents/Resources/app/bin/"};

const Harness kTable[] = {
    {1, "claude", "Claude Code", "CC", kClaudeCommands, kClaudeModes, false, "/model {model}",
     "/effort {effort}", "", true, "@", "Claude", kClaudePerms, kModelArgs, kEffortArgs, kEfforts,
     true, {}},
    {2, "codex", "Codex", "CX", kCodexCommands, kCodexModes, false, "/model {model}", "",
     "/model {model} --reasoning={effort}", true, "", "Codex", kCodexPerms, kCodexModelArgs,
     kCodexEffortArgs, kCodexEfforts, false, {}},
    {3, "antigravity", "Antigravity", "AG", kAgyCommands, kAgyModes, false, "/model {model}",
     "/effort {effort}", "/model {model}-{effort}", true, "@", "Antigravity", kAgyPerms,
     kModelArgs, kEffortArgs, kEfforts, true, kAgyMarkers},
};
// clang-format on

std::string replace_all(std::string s, sv from, sv to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

bool quote_free_char(std::uint32_t cp) {
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           sv("-_./:=,+@%^~").find(c) != sv::npos;
  }
  return host_util::uc_alphanumeric(cp);
}

std::string single_quoted(sv word) {
  return "'" + replace_all(std::string(word), "'", "'\\''") + "'";
}

}  // namespace

std::span<const Harness> harness_profiles() { return kTable; }

const Harness* harness_by_id(sv id) {
  for (const auto& h : kTable) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

const Harness* harness_by_number(std::uint32_t number) {
  if (number == 0) return nullptr;
  for (const auto& h : kTable) {
    if (h.number == number) return &h;
  }
  return nullptr;
}

const Harness* harness_by_command(sv program) {
  for (const auto& h : kTable) {
    for (auto c : h.commands) {
      if (c == program) return &h;
    }
  }
  return nullptr;
}

bool harness_install_marker_match(sv program, const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  std::string text = utf8_lossy(ec ? path : canonical.string());
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  const Harness* row = harness_by_command(program);
  if (!row) return false;
  for (auto marker : row->install_markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> launch_args_split(sv text) {
  enum class Quote { none, single, dbl };
  std::vector<std::string> out;
  std::string word;
  bool started = false;
  Quote quote = Quote::none;
  std::size_t at = 0;
  auto take = [&](std::size_t from, std::size_t to) { word.append(text.substr(from, to - from)); };
  while (at < text.size()) {
    std::size_t start = at;
    std::uint32_t cp = host_util::next_code_point(text, at);
    if (quote == Quote::single) {
      if (cp == '\'') {
        quote = Quote::none;
      } else {
        take(start, at);
      }
      continue;
    }
    if (quote == Quote::dbl) {
      if (cp == '"') {
        quote = Quote::none;
      } else if (cp == '\\') {
        if (at >= text.size()) break;
        std::size_t next_start = at;
        std::uint32_t next = host_util::next_code_point(text, at);
        if (next == '"' || next == '$' || next == '\\' || next == '`') {
          take(next_start, at);
        } else {
          take(start, at);
        }
      } else {
        take(start, at);
      }
      continue;
    }
    if (host_util::uc_white_space(cp)) {
      if (started || !word.empty()) out.push_back(std::move(word));
      word.clear();
      started = false;
    } else if (cp == '"') {
      quote = Quote::dbl;
      started = true;
    } else if (cp == '\'') {
      quote = Quote::single;
      started = true;
    } else if (cp == '\\') {
      started = true;
      if (at < text.size()) {
        std::size_t next_start = at;
        (void)host_util::next_code_point(text, at);
        take(next_start, at);
      }
    } else {
      take(start, at);
    }
  }
  if (started || !word.empty()) out.push_back(std::move(word));
  return out;
}

std::string shell_quote_word_alt(sv word) {
  if (word.empty()) return "''";
  std::size_t at = 0;
  while (at < word.size()) {
    if (!quote_free_char(host_util::next_code_point(word, at))) return single_quoted(word);
  }
  return std::string(word);
}

std::string launch_args_join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += shell_quote_word_alt(words[i]);
  }
  return out;
}

LaunchLine launch_command_line_build(const LaunchRequest& command, const Harness* profile) {
  LaunchLine line;
  line.argv.push_back(command.program);
  if (profile && !command.harness.empty()) {
    for (const auto& p : profile->permissions) {
      if (p.id == command.permission) {
        for (auto a : p.args) line.argv.emplace_back(a);
        break;
      }
    }
    if (!command.model.empty()) {
      for (auto a : profile->model_args) {
        line.argv.push_back(replace_all(std::string(a), "{model}", command.model));
      }
    }
    if (!command.effort.empty()) {
      for (auto a : profile->effort_args) {
        line.argv.push_back(replace_all(std::string(a), "{effort}", command.effort));
      }
    }
  }
  line.argv.insert(line.argv.end(), command.args.begin(), command.args.end());
  line.env = command.env;
  return line;
}

std::string text_normalize_newlines(sv text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string paste_encode(sv text, bool bracketed) {
  std::string t = text_normalize_newlines(text);
  if (t.empty()) return {};
  if (bracketed) return "\x1b[200~" + t + "\x1b[201~";
  for (auto& c : t) {
    if (c == '\n') c = '\r';
  }
  return t;
}

}  // namespace tamba::core::cli
