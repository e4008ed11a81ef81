#include "tamba-core/install/frame.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "tamba-core/install/paths.hpp"
#include "tamba-core/install/text.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::install_detail {

using i18n::i18n_pick;

Error os_error(int code) { return Error(std::generic_category().message(code)); }

Error ctx_cannot_read(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(
      fill(i18n_pick("读不了 {}，没有改它", "Couldn't read {}; it was left as it is"),
           {path.string()}));
}

Error ctx_cannot_write(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(
      fill(i18n_pick("写不了 {}，它没有改动", "Couldn't write {}; it was left as it is"),
           {path.string()}));
}

Error ctx_bad_json(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(
      fill(i18n_pick("{} 不是有效的 JSON", "{} isn't valid JSON"), {path.string()}));
}

std::filesystem::path paths_home() {
  if (const char* v = std::getenv("QUORLET_HOME")) return v;
  return home_dir_or_dot() / ".quorlet";
}

Result<std::filesystem::path> paths_ensure_home() {
  auto home = paths_home();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return Error(ec.message());
  if (::chmod(home.c_str(), 0700) != 0) return os_error(errno);
  return home;
}

}  // namespace tamba::core::install_detail
