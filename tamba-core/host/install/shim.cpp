#include "tamba-core/host/install/shim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tamba-core/host/host_util/os_error.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/host/install/paths.hpp"
#include "tamba-core/host/spawn/spawn.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::install {

namespace fs = std::filesystem;
using i18n::i18n_pick;

fs::path shim_path() { return home_dir_or_dot() / ".local" / "bin" / "xx"; }

ShimStatus cli_shim_status(const fs::path& source) {
  ShimStatus st;
  fs::path shim = shim_path();
  fs::path found;
  if (path_exists(shim)) {
    found = shim;
  } else if (auto on_path = find_on_path("xx")) {
    found = *on_path;
  } else {
    st.path = utf8_lossy(shim.string());
    return st;
  }
  st.path = utf8_lossy(found.string());
  st.present = true;
  st.ours = same_file(found, source);
  return st;
}

Result<std::string> cli_shim_install(const fs::path& source) {
  if (auto ok = spawn::check_helper_program(source); !ok) return std::move(ok).error();
  if (!path_exists(source)) {
    return Error(host_util::fill(i18n_pick("{} 不存在", "{} doesn't exist"), {source.string()}));
  }
  fs::path shim = shim_path();
  struct stat st {};
  if (::lstat(shim.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return Error(
        host_util::fill(i18n_pick("{} 已经有一个别的 xx 程序，没有替换它",
                                  "There is already another program at {}; it was left as it is"),
                        {shim.string()}));
  }
  std::error_code ec;
  fs::create_directories(shim.parent_path(), ec);
  if (ec) return Error(ec.message());
  ::unlink(shim.c_str());
  if (::symlink(source.c_str(), shim.c_str()) != 0) return host_util::os_error(errno);
  return utf8_lossy(shim.string());
}

Result<void> cli_shim_uninstall(const fs::path& source) {
  fs::path shim = shim_path();
  if (same_file(shim, source)) ::unlink(shim.c_str());
  return {};
}

std::string shell_line_quote(std::string_view word) {
  bool plain = !word.empty();
  bool other_special = false;
  std::size_t at = 0;
  while (at < word.size()) {
    std::uint32_t cp = host_util::next_code_point(word, at);
    bool safe =
        (cp < 0x80 &&
         ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
          std::string_view("-_./:,+@%").find(static_cast<char>(cp)) != std::string_view::npos)) ||
        (cp >= 0x80 && host_util::uc_alphanumeric(cp));
    if (safe) continue;
    plain = false;
    if (cp != ' ') other_special = true;
  }
  if (plain) return std::string(word);
  if (!other_special && !word.empty()) return "\"" + std::string(word) + "\"";
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shim_command_word(const fs::path& source) {
  ShimStatus st = cli_shim_status(source);
  if (st.present && st.ours) return "xx";
  return shell_line_quote(utf8_lossy(source.string()));
}

}  // namespace tamba::core::install
