// Runs the library's start-up services the way the start operation does:
// the data home, the app data directory with its log file, and the main
// store, then writes one setting and reads it back.
//
//   startup_demo <app data dir> [<folder to list>]
//
// The data home comes from QUORLET_HOME. With a folder to list, the files
// below it are shown while the store is still open, so its -wal and -shm
// files appear too.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tamba-base/random_token.hpp"
#include "tamba-core/host/device_name/device_name.hpp"
#include "tamba-core/runtime/home/home.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-ffi/logfile.hpp"
#include "tamba-ffi/version.hpp"
#include "tamba-i18n/lang.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tamba;

int fail(const std::string& what, const Error& error) {
  std::string text = what;
  for (const auto& cause : error.chain()) text += ": " + cause;
  std::fprintf(stderr, "startup_demo: %s\n", text.c_str());
  return 1;
}

void list_files(const fs::path& root) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? '-' : '?';
    std::printf("  %c %04o %9lld  %s\n", kind, static_cast<unsigned>(st.st_mode & 07777),
                static_cast<long long>(st.st_size), fs::relative(path, root).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: startup_demo <app data dir> [<folder to list>]\n");
    return 2;
  }
  const fs::path app_dir = argv[1];

  auto home = core::home::paths_ensure_home();
  if (!home) return fail("data home", home.error());
  std::printf("data home      %s\n", home->c_str());
  std::printf("daemon socket  %s\n", core::home::paths_daemon_socket().c_str());

  std::error_code ec;
  fs::create_directories(app_dir, ec);
  if (ec) return fail("app data directory", Error(ec.message()));
  ffi::logfile_init(app_dir);

  const i18n::Lang lang = i18n::i18n_system_lang();
  i18n::i18n_set_lang(lang);
  std::printf("language       %s\n", std::string(i18n::lang_code(lang)).c_str());

  const fs::path store_path = app_dir / "quorlet.db";
  auto db = core::store::store_open(store_path);
  if (!db) return fail("main store", db.error());
  auto version = core::store::store_user_version(*db);
  std::printf("main store     %s (user_version %u)\n", store_path.c_str(), version ? *version : 0u);
  core::log::info("tamba_core::store", "main store opened",
                  {{"path", store_path.string()}, {"user_version", version ? *version : 0u}});

  const std::string device = core::device_name::default_device_name();
  if (auto r = core::store::store_set_setting(*db, "sync_name", device); !r) {
    return fail("setting", r.error());
  }
  std::printf("setting        sync_name = %s\n",
              core::store::store_get_setting(*db, "sync_name").value_or("(missing)").c_str());
  core::log::debug("tamba_core::store", "setting written", {{"key", "sync_name"}});

  // A secret handed to the log shows up as "<redacted>", never as itself.
  const std::string token = random_token(16);
  core::log::info("tamba_ffi::demo", "forward token made", {{"token", core::log::Secret(token)}});
  // Control characters cannot start a line of their own.
  core::log::info("tamba_ffi::demo", "device name from outside\n2099-01-01T00:00:00Z  INFO forged",
                  {{"name", device}});

  if (argc == 3) {
    std::printf("\nfiles below %s (store still open):\n", argv[2]);
    list_files(argv[2]);
  }
  return 0;
}
