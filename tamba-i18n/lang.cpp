#include "tamba-i18n/lang.hpp"

#include <atomic>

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

}  // namespace tamba::i18n
