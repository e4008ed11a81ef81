// The language of user-facing texts: process-wide, with a per-task override.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tamba::i18n {

enum class Lang : std::uint8_t { zh = 0, en = 1 };

// The running task's override when it has one, else the process-wide value.
Lang i18n_current_lang() noexcept;
void i18n_set_lang(Lang lang) noexcept;
std::optional<Lang> i18n_parse_lang(std::string_view setting);
Lang i18n_system_lang();
std::string_view i18n_pick(std::string_view zh, std::string_view en) noexcept;
std::string_view lang_code(Lang lang) noexcept;

// The override of the code now running on this thread. The async runtime
// installs a task's language around every step of that task, so the value
// follows the task across worker threads.
std::optional<Lang> current_override() noexcept;

class LangOverride {
 public:
  explicit LangOverride(std::optional<Lang> lang) noexcept;
  ~LangOverride();
  LangOverride(const LangOverride&) = delete;
  LangOverride& operator=(const LangOverride&) = delete;

 private:
  std::optional<Lang> saved_;
};

}  // namespace tamba::i18n
