// The language of user-facing texts: process-wide, with a per-task override.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tamba-base/error.hpp"

namespace tamba::i18n {

enum class Lang : std::uint8_t { zh = 0, en = 1 };

// The running task's override when it has one, else the process-wide value.
Lang i18n_current_lang() noexcept;
void i18n_set_lang(Lang lang) noexcept;
// Empty, "auto" or "system" (trimmed, any case) give none: follow the
// environment. A value beginning with "zh" is Chinese, any other English.
std::optional<Lang> i18n_parse_lang(std::string_view setting);
// The first of LC_ALL, LC_MESSAGES, LANG that is set, valid UTF-8 and not
// blank decides; none gives English.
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

// The texts of the error-context wrappers, "{}" filled with `arg`. The
// bilingual ones follow the current language when called.
std::string ctx_cannot_read_text(std::string_view path);
std::string ctx_bad_json_text(std::string_view path);
std::string ctx_cannot_write_text(std::string_view path);
std::string ctx_start_text(std::string_view program);
std::string ctx_server_unreachable_text(std::string_view base);
std::string ctx_connect_text(std::string_view socket);

// Error-context wrappers: the context text over `cause`, which is kept as
// its cause.
inline Error ctx_cannot_read(Error cause, std::string_view path) {
  return std::move(cause).context(ctx_cannot_read_text(path));
}
inline Error ctx_bad_json(Error cause, std::string_view path) {
  return std::move(cause).context(ctx_bad_json_text(path));
}
inline Error ctx_cannot_write(Error cause, std::string_view path) {
  return std::move(cause).context(ctx_cannot_write_text(path));
}

// The same over results: success passes through; a failure gets the
// context text with the underlying error kept as its cause.
namespace detail {
template <class T, class F>
Result<T> wrap(Result<T> result, F&& text) {
  if (result.ok()) return result;
  return Result<T>(std::move(result).error().context(text()));
}
}  // namespace detail

template <class T>
Result<T> ctx_cannot_read(Result<T> result, std::string_view path) {
  return detail::wrap(std::move(result), [&] { return ctx_cannot_read_text(path); });
}
template <class T>
Result<T> ctx_bad_json(Result<T> result, std::string_view path) {
  return detail::wrap(std::move(result), [&] { return ctx_bad_json_text(path); });
}
template <class T>
Result<T> ctx_cannot_write(Result<T> result, std::string_view path) {
  return detail::wrap(std::move(result), [&] { return ctx_cannot_write_text(path); });
}
// Takes borrowed and owned program texts alike.
template <class T>
Result<T> ctx_start(Result<T> result, std::string_view program) {
  return detail::wrap(std::move(result), [&] { return ctx_start_text(program); });
}
template <class T>
Result<T> ctx_server_unreachable(Result<T> result, std::string_view base) {
  return detail::wrap(std::move(result), [&] { return ctx_server_unreachable_text(base); });
}
template <class T>
Result<T> ctx_connect(Result<T> result, std::string_view socket) {
  return detail::wrap(std::move(result), [&] { return ctx_connect_text(socket); });
}

}  // namespace tamba::i18n
