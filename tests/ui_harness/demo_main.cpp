// Loads libtamba_ffi the way the user interface does and makes a few calls.
#include <cstdio>
#include <string>

#include "ui_harness/ui.hpp"

using namespace tamba::ui;

namespace {

std::string show(const Bytes& reply) {
  if (reply.empty()) return "(no reply)";
  std::string out = "action " + std::to_string(reply[0]);
  if (reply[0] == 3) out += ", failure \"" + [&] { Reply r(reply); r.action(); return r.str(); }() + "\"";
  if (reply.size() > 16) return out;
  char hex[8];
  out += ", bytes";
  for (auto b : reply) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    out += hex;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : library_path();
  try {
    Library lib(path);
    std::printf("loaded %s (%zu exports resolved)\n", path.c_str(), export_names().size());
    std::printf("bridge_content_hash: 0x%08X\n", static_cast<unsigned>(lib.x().content_hash()));
    lib.register_post();
    std::printf("init_app (id 99, reply port): %s\n", show(wait_one(lib.call(99, {}))).c_str());
    std::printf("lid_authorize (id 106, reply port): %s\n", show(wait_one(lib.call(106, {}))).c_str());
    std::printf("watch_sessions with tag 3 (id 183): %s\n",
                show(lib.call_sync(183, Args().i32(3).data())).c_str());
    std::printf("account_approve with invalid UTF-8 (id 1): %s\n",
                show(lib.call_sync(1, Args().i32(2).raw({0xC3, 0x28}).data())).c_str());
    std::printf("kept_bytes with one extra byte (id 103): %s\n",
                show(lib.call_sync(103, Args().u8(0).data())).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ui_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
