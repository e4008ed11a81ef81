#include "tamba-core/host/cli/agent_cli.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tamba-base/text_filter.hpp"
#include "tamba-core/host/cli/harness.hpp"
#include "tamba-core/host/hooks/hooks.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/host/install/login_shell.hpp"
#include "tamba-core/host/install/paths.hpp"
#include "tamba-core/host/install/shim.hpp"
#include "tamba-core/host/json_text/json_text.hpp"
#include "tamba-core/host/rc_files/rc_file.hpp"
#include "tamba-core/host/spawn/spawn.hpp"

namespace tamba::core::cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using clock_t_ = std::chrono::steady_clock;

namespace {

struct ReleaseSource {
  std::string_view id;
  std::string_view package;  // empty: the tool's own cache file
};
constexpr ReleaseSource kSources[] = {{"claude", "@anthropic-ai/claude-code"}, {"codex", ""}};

struct CacheEntry {
  std::optional<std::string> value;
  clock_t_::time_point at;
};

std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, CacheEntry>& cache() {
  static std::map<std::string, CacheEntry> c;
  return c;
}

std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}
RegistrySettings& settings_slot() {
  static RegistrySettings s;
  return s;
}

void split_into(std::string_view list, std::vector<fs::path>& out) {
  while (true) {
    auto colon = list.find(':');
    out.emplace_back(std::string(list.substr(0, colon)));
    if (colon == std::string_view::npos) return;
    list.remove_prefix(colon + 1);
  }
}

std::optional<std::string> cached_latest(const std::string& package, const std::string& channel) {
  const std::string key = package + "@" + channel;
  {
    std::lock_guard g(cache_lock());
    auto it = cache().find(key);
    if (it != cache().end() &&
        latest_release_fresh(it->second.value.has_value(), clock_t_::now() - it->second.at)) {
      return it->second.value;
    }
  }
  auto value = npm_latest_fetch(package, channel);
  std::lock_guard g(cache_lock());
  cache()[key] = CacheEntry{value, clock_t_::now()};
  return value;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() > (8u << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

// The last non-empty line, trimmed, at most 300 characters.
std::string last_line(std::string_view text) {
  std::string_view found;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = trim_space(text.substr(0, lf));
    if (!line.empty()) found = line;
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  std::size_t at = 0;
  for (int i = 0; i < 300 && at < found.size(); ++i) (void)host_util::next_code_point(found, at);
  return std::string(found.substr(0, at));
}

}  // namespace

void registry_settings_set(RegistrySettings s) {
  std::lock_guard g(settings_lock());
  settings_slot() = std::move(s);
}

RegistrySettings registry_settings() {
  std::lock_guard g(settings_lock());
  return settings_slot();
}

bool latest_release_fresh(bool has_value, clock_t_::duration age) {
  return age < (has_value ? std::chrono::seconds(3600) : std::chrono::seconds(600));
}

std::vector<fs::path> agent_search_dirs() {
  std::vector<fs::path> dirs;
  if (auto login = install::login_shell_env("PATH")) split_into(*login, dirs);
  if (const char* p = std::getenv("PATH")) split_into(p, dirs);
  fs::path home = install::home_dir_or_dot();
  if (home == ".") home.clear();
  dirs.push_back(home / ".local" / "bin");
  dirs.push_back(home / ".claude" / "local");
  return dirs;
}

std::optional<fs::path> agent_program_in_dirs(const std::vector<fs::path>& dirs,
                                              const std::string& command) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / command;
    if (install::path_is_regular(candidate)) {
      if (harness_install_marker_match(command, candidate.string())) return std::nullopt;
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> agent_program_find(const std::string& command) {
  return agent_program_in_dirs(agent_search_dirs(), command);
}

std::vector<std::string> installed_harnesses_list() {
  const auto dirs = agent_search_dirs();
  std::vector<std::string> out;
  for (const auto& h : harness_profiles()) {
    if (h.commands.empty()) continue;
    std::string command(h.command());
    if (agent_program_in_dirs(dirs, command)) out.push_back(command);
  }
  return out;
}

std::vector<AgentToolInfo> agent_cli_list() {
  std::vector<AgentToolInfo> out;
  for (const auto& h : harness_profiles()) {
    if (h.commands.empty()) continue;
    if (auto path = agent_program_find(std::string(h.command()))) {
      out.push_back(agent_cli_detect(std::string(h.id), *path));
    }
  }
  return out;
}

std::optional<std::string> agent_cli_version_parse(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\x1b') {
      text += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < raw.size() && !(raw[j] >= 0x40 && raw[j] <= 0x7e)) ++j;
      i = j;  // the final byte goes too
    }
  }
  const std::optional<std::string> first = LineCursor(text).first_nonblank_line();
  if (!first) return std::nullopt;
  const std::string_view line = *first;
  // Decode once so the previous characters can be judged.
  std::vector<std::pair<std::uint32_t, std::size_t>> cps;  // code point, byte offset
  for (std::size_t at = 0; at < line.size();) {
    std::size_t start = at;
    cps.emplace_back(host_util::next_code_point(line, at), start);
  }
  auto digit = [](std::uint32_t c) { return c >= '0' && c <= '9'; };
  auto ascii_alnum = [&](std::uint32_t c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!digit(cps[i].first)) continue;
    bool start = i == 0 || !host_util::uc_alphanumeric(cps[i - 1].first);
    if (!start && cps[i - 1].first == 'v') {
      start = i == 1 || !host_util::uc_alphanumeric(cps[i - 2].first);
    }
    if (!start) continue;
    std::size_t j = i;
    while (j < cps.size() && (digit(cps[j].first) || cps[j].first == '.')) ++j;
    std::size_t end = j;
    while (end > i && cps[end - 1].first == '.') --end;
    bool has_dot = false;
    for (std::size_t k = i; k < end; ++k) has_dot |= cps[k].first == '.';
    if (!has_dot) continue;
    std::size_t tail = end;
    if (end + 1 < cps.size() && (cps[end].first == '-' || cps[end].first == '+') &&
        ascii_alnum(cps[end + 1].first)) {
      tail = end + 1;
      while (tail < cps.size() &&
             (ascii_alnum(cps[tail].first) || cps[tail].first == '-' || cps[tail].first == '.')) {
        ++tail;
      }
    }
    std::size_t from = cps[i].second;
    std::size_t to = tail < cps.size() ? cps[tail].second : line.size();
    std::string token(line.substr(from, to - from));
    while (!token.empty() && (token.back() == '.' || token.back() == '-')) token.pop_back();
    return token;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> agent_version_numbers(std::string_view version) {
  version = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = version.find('.');
    std::string_view number_text = version.substr(0, dot);
    std::uint64_t n = 0;
    bool ok = !number_text.empty();
    for (char c : number_text) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) return out;
    version.remove_prefix(dot + 1);
  }
}

AgentToolInfo agent_cli_detect(const std::string& harness, const fs::path& program) {
  AgentToolInfo info;
  info.harness = harness;
  spawn::SpawnRequest req;
  req.program = program;
  req.args = {"--version"};
  req.group = spawn::SpawnGroup::own_group;
  auto run = spawn::run_captured(req, std::chrono::seconds(10));
  if (run && *run) {
    auto v = agent_cli_version_parse((*run)->out);
    if (!v) v = agent_cli_version_parse((*run)->err);
    if (v) info.version = *v;
  }
  std::optional<std::string> latest;
  for (const auto& src : kSources) {
    if (src.id != harness) continue;
    if (!src.package.empty()) {
      latest = cached_latest(std::string(src.package), claude_release_channel());
    } else {
      latest = codex_cached_latest();
    }
    break;
  }
  if (!info.version.empty() && latest &&
      agent_version_numbers(*latest) > agent_version_numbers(info.version)) {
    info.latest = *latest;
  }
  return info;
}

std::string claude_release_channel() {
  if (auto text = rc_files::read_text(hooks::claude_settings_path())) {
    if (auto v = json_text::json_parse(*text); v && v->is_object()) {
      if (const auto* ch = v->get_object().if_contains("autoUpdatesChannel");
          ch && ch->is_string() && !ch->get_string().empty()) {
        return std::string(ch->get_string());
      }
    }
  }
  return "latest";
}

std::optional<std::string> codex_cached_latest() {
  if (auto text = rc_files::read_text(hooks::codex_home() / "version.json")) {
    if (auto v = json_text::json_parse(*text); v && v->is_object()) {
      if (const auto* l = v->get_object().if_contains("latest_version"); l && l->is_string()) {
        auto t = trim_space(l->get_string());
        if (!t.empty()) return std::string(t);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> npm_latest_fetch(const std::string& package,
                                            const std::string& channel) {
  const RegistrySettings s = registry_settings();
  const std::string url = s.base + "/-/package/" + package + "/dist-tags";
  std::optional<std::string> result;
  // The request runs on a thread of its own, away from any runtime thread.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::thread worker([&] {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, s.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || (status >= 400 && status <= 599)) return;
    auto v = json_text::json_parse(body);
    if (!v || !v->is_object()) return;
    if (const auto* m = v->get_object().if_contains(channel); m && m->is_string()) {
      result = std::string(m->get_string());
    }
  });
  worker.join();
  return result;
}

Result<AgentToolInfo> agent_cli_update(const std::string& harness) {
  const Harness* row = harness_by_id(harness);
  if (!row) return Error(host_util::fill("no harness {}", {harness}));
  if (row->commands.empty()) return Error(host_util::fill("{} has no command", {harness}));
  std::string command(row->command());
  auto path = agent_program_find(command);
  if (!path) return Error(host_util::fill("{} is not installed", {command}));
  const std::string shown = path->string();
  // A relative search-path entry must not make the shell run a program
  // from whatever folder it starts in.
  if (!path->is_absolute())
    return Error(host_util::fill("refusing to start {}: not an absolute path", {shown}));
  auto run = install::login_shell_run(install::shell_line_quote(shown) + " update", 600);
  if (!run)
    return Error(host_util::fill("{} {} did not finish in {} minutes", {shown, "update", "10"}));
  if (run->success) return agent_cli_detect(harness, *path);
  std::string message = last_line(run->err);
  if (message.empty()) message = last_line(run->out);
  if (message.empty()) message = host_util::fill("{} {} failed", {shown, "update"});
  return Error(std::move(message));
}

}  // namespace tamba::core::cli
