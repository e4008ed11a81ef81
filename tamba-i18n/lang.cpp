#include "tamba-i18n/lang.hpp"

#include <atomic>
#include <cstdlib>

#include "tamba-base/text.hpp"

namespace tamba::i18n {
namespace {
std::atomic<std::uint8_t> g_lang{0};
thread_local std::optional<Lang> t_override;
}  // namespace

Lang i18n_current_lang() noexcept {
  if (t_override) return *t_override;
  return g_lang.load(std::memory_order_relaxed) == 1 ? Lang::en : Lang::zh;
}

void i18n_set_lang(Lang lang) noexcept {
  g_lang.store(static_cast<std::uint8_t>(lang), std::memory_order_relaxed);
}

std::string_view i18n_pick(std::string_view zh, std::string_view en) noexcept {
  return i18n_current_lang() == Lang::en ? en : zh;
}

std::string_view lang_code(Lang lang) noexcept { return lang == Lang::en ? "en" : "zh"; }

std::optional<Lang> current_override() noexcept { return t_override; }

LangOverride::LangOverride(std::optional<Lang> lang) noexcept : saved_(t_override) {
  t_override = lang;
}
LangOverride::~LangOverride() { t_override = saved_; }

std::optional<Lang> i18n_parse_lang(std::string_view setting) {
  const std::string value = ascii_lower(trim_space(setting));
  if (value.empty() || value == "auto" || value == "system") return std::nullopt;
  return value.starts_with("zh") ? Lang::zh : Lang::en;
}

Lang i18n_system_lang() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    const std::string_view value(raw);
    if (!utf8_valid(value)) continue;
    const std::string_view trimmed = trim_space(value);
    if (trimmed.empty()) continue;
    return ascii_lower(trimmed).starts_with("zh") ? Lang::zh : Lang::en;
  }
  return Lang::en;
}

namespace {

std::string fill(std::string_view templ, std::string_view arg) {
  std::string out;
  const auto at = templ.find("{}");
  if (at == std::string_view::npos) return std::string(templ);
  out.reserve(templ.size() + arg.size());
  out.append(templ.substr(0, at)).append(arg).append(templ.substr(at + 2));
  return out;
}

}  // namespace

std::string ctx_cannot_read_text(std::string_view path) {
  return fill(i18n_pick("读不了 {}，没有改它", "Couldn't read {}; it was left as it is"), path);
}

std::string ctx_bad_json_text(std::string_view path) {
  return fill(i18n_pick("{} 不是有效的 JSON", "{} isn't valid JSON"), path);
}

std::string ctx_cannot_write_text(std::string_view path) {
  return fill(i18n_pick("写不了 {}，它没有改动", "Couldn't write {}; it was left as it is"), path);
}

std::string ctx_start_text(std::string_view program) { return fill("start {}", program); }

std::string ctx_server_unreachable_text(std::string_view base) {
  return fill("server unreachable ({})", base);
}

std::string ctx_connect_text(std::string_view socket) { return fill("connect {}", socket); }

}  // namespace tamba::i18n
