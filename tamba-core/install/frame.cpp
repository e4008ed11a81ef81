#include "tamba-core/install/frame.hpp"

#include <system_error>

#include "tamba-i18n/lang.hpp"

namespace tamba::core::install_detail {

Error os_error(int code) { return Error(std::generic_category().message(code)); }

Error ctx_cannot_read(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(i18n::ctx_cannot_read_text(path.string()));
}

Error ctx_cannot_write(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(i18n::ctx_cannot_write_text(path.string()));
}

Error ctx_bad_json(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(i18n::ctx_bad_json_text(path.string()));
}

}  // namespace tamba::core::install_detail
