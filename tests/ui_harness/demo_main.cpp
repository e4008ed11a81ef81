// Loads libtamba_ffi the way the user interface does, makes a few calls,
// then starts the client engine through core_init and core_events in a
// fresh directory and prints the events that arrive.
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/standin.hpp"
#include "ui_harness/ui.hpp"

using namespace tamba::ui;

namespace {

std::string show(const Bytes& reply) {
  if (reply.empty()) return "(no reply)";
  std::string out = "action " + std::to_string(reply[0]);
  if (reply[0] == 1 && reply.size() > 5)
    out += ", error \"" + [&] {
      Reply r(reply);
      r.action();
      return r.str();
    }() + "\"";
  if (reply[0] == 3)
    out += ", failure \"" + [&] {
      Reply r(reply);
      r.action();
      return r.str();
    }() + "\"";
  if (reply.size() > 16) return out;
  char hex[8];
  out += ", bytes";
  for (auto b : reply) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    out += hex;
  }
  return out;
}

constexpr std::array<const char*, 25> kEventNames = {
    "Computers",    "Sessions",          "RestoreResult", "Pairing",      "Screen",
    "ViewState",    "ViewEnded",         "InputRejected", "SpawnResult",  "Account",
    "ClientError",  "Event11",           "ServerState",   "SpawnOptions", "AgentEvents",
    "KeptSessions", "AgentActionResult", "Transfer",      "VoiceSession", "Forwards",
    "Wake",         "Projects",          "ProjectResult", "FeedbackPush", "UpdateProgress"};

// Prints the stream's items that arrive within the window.
void print_events(const char* stream, std::int64_t port, std::chrono::milliseconds window) {
  for (const Bytes& item : drain(port, window)) {
    if (item == Bytes{2}) {
      std::printf("  %s: closed\n", stream);
      continue;
    }
    Reply r(item);
    r.action();
    const std::int32_t tag = r.i32();
    const char* name = tag >= 0 && tag < 25 ? kEventNames[static_cast<std::size_t>(tag)] : "?";
    std::printf("  %s: event %d %s (%zu bytes)\n", stream, tag, name, item.size());
  }
}

// Where a forward's door takes its key and sets its cookie.
constexpr std::string_view kEntryPath = "/__ovrel/enter";

// The stand-in computer's lines until one holds `text`.
bool saw(tamba::testing::StandIn& computer, std::string_view text) {
  for (std::string l = computer.read_line(); !l.empty(); l = computer.read_line())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Pairs with a stand-in computer by its code, follows its shell, lists its
// files, all through the library's operations and events.
void walk_through(const Library& lib, std::int64_t events, const std::filesystem::path& work) {
  namespace w = walk;
  const auto files = work / "computer";
  const auto outputs = work / "session-output";
  std::filesystem::create_directories(files);
  std::filesystem::create_directories(outputs);
  std::ofstream(files / "report.txt") << "written on the computer\n";
  auto computer = tamba::testing::StandIn::python(
      "standins/computer.py", {"--link", "--shell", "--files-root", files.string(), "--code",
                               "246810", "--verdicts", "1", "--name", "demo computer", "--features",
                               "files,upload,git,tunnel", "--session-log", outputs.string()});
  const std::string addr = "127.0.0.1:" + std::to_string(computer.port());
  std::printf("stand-in computer on %s shows the code 246810\n", addr.c_str());

  std::string error;
  const std::string id = w::pair_by_code(lib, events, "246810", addr, &error);
  if (id.empty()) throw std::runtime_error("pairing " + error);
  std::printf("pair_code: paired with %s\n", id.c_str());
  lib.call_sync(w::watch_sessions, Args().i32(1).data());
  if (!w::wait_online(events, id)) throw std::runtime_error("the computer never came online");
  std::printf("watch_sessions: the computer is online\n");

  Reply opened(
      lib.call_sync(w::open_session,
                    Args().str(id).str("s1").u16(60).u16(12).flag(true).u8(2).flag(false).data()));
  if (opened.action() != 0) throw std::runtime_error("open_session failed");
  const std::uint32_t session = opened.u32();
  std::printf("open_session s1: session %u, the computer %s an attach\n", session,
              saw(computer, "body=attach") ? "got" : "did not get");
  lib.call_sync(w::send_text,
                Args().u32(session).str("echo hello from the phone").flag(true).data());
  std::printf("send_text \"echo hello from the phone\": the computer %s the input\n",
              saw(computer, "body=input") ? "got" : "did not get");
  // The frames carry the rows that changed; the screen is what they build.
  std::vector<w::ScreenFrame> frames;
  w::Screen screen;
  for (auto until = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < until;) {
    if (auto e = w::next_event(events, w::screen, 500ms)) {
      frames.push_back(w::screen_frame(*e));
      screen.apply(frames.back());
    }
  }
  if (frames.empty()) {
    std::printf("screen: no frame arrived\n");
  } else {
    std::printf("screen, as the %zu frames build it:\n", frames.size());
    for (const auto& r : screen.rows()) std::printf("  | %s\n", r.c_str());
  }
  if (!screen.holds("echo hello from the phone") || !screen.holds("hello from the phone", true)) {
    std::printf(
        "the screen does not hold the command and its output; to replay the case, the frames "
        "in order and the bytes the session wrote:\n");
    for (std::size_t i = 0; i < frames.size(); ++i)
      std::printf("frame %zu: %s", i + 1, w::describe(frames[i]).c_str());
    std::ifstream log(outputs / "s1.out", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(log), {});
    std::printf("session output (%zu bytes): \"%s\"\n", bytes.size(), w::escaped(bytes).c_str());
  }
  lib.call_sync(w::close_session, Args().u32(session).data());

  Reply listing(wait_one(lib.call(w::fs_list, Args().str(id).str("/").u32(0).u32(0).i32(0).data()),
                         10'000ms));
  if (listing.action() != 0) throw std::runtime_error("fs_list failed");
  std::printf("fs_list / (the folder it shares):");
  for (auto& n : w::listing_names(listing)) std::printf(" %s", n.c_str());
  std::printf("\n");

  const auto local = work / "report-on-the-phone.txt";
  Reply down(lib.call_sync(w::download_file,
                           Args().str(id).str("/report.txt").str(local.string()).data()));
  if (down.action() != 0) throw std::runtime_error("download_file failed");
  const auto got = w::transfer_end(events, down.i64());
  std::ifstream in(local);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::printf("download_file /report.txt: %s, %lld bytes: %s", got.state.c_str(),
              static_cast<long long>(got.done), text.c_str());
  Reply up(lib.call_sync(w::upload_file,
                         Args().str(id).str(local.string()).str("from-the-phone.txt").data()));
  if (up.action() != 0) throw std::runtime_error("upload_file failed");
  const auto sent = w::transfer_end(events, up.i64());
  std::printf("upload_file as from-the-phone.txt: %s; the computer's folder now has it: %s\n",
              sent.state.c_str(),
              std::filesystem::exists(files / "from-the-phone.txt") ? "yes" : "no");

  Reply status(wait_one(lib.call(w::git_status, Args().str(id).str("/").data()), 20'000ms));
  if (status.action() != 0) throw std::runtime_error("git_status failed");
  std::string branch;
  std::printf("git_status: on branch %s, changed:",
              (w::git_changes(status, &branch), branch).c_str());
  {
    Reply again(wait_one(lib.call(w::git_status, Args().str(id).str("/").data()), 20'000ms));
    again.action();
    for (auto& p : w::git_changes(again)) std::printf(" %s", p.c_str());
  }
  std::printf("\n");

  // A page served on the computer's loopback, through a forward and its door.
  const auto web = work / "web";
  std::filesystem::create_directories(web);
  std::ofstream(web / "index.html") << "<p>served on the computer's loopback</p>\n";
  const std::string server =
      "import functools, http.server, sys\n"
      "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
      "    def log_message(self, *a): pass\n"
      "h = functools.partial(Quiet, directory=sys.argv[1])\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
      "print('PORT', s.server_address[1], flush=True)\n"
      "s.serve_forever()\n";
  tamba::testing::StandIn http({TAMBA_PYTHON, "-c", server, web.string()});
  Reply fwd(wait_one(lib.call(w::forward_start, Args().str(id).u16(http.port()).flag(false).data()),
                     20'000ms));
  if (fwd.action() != 0) throw std::runtime_error("forward_start failed");
  const auto [door_port, key] = w::forward_entry(fwd);
  const std::string entry = "http://127.0.0.1:" + std::to_string(door_port) +
                            std::string(kEntryPath) + "?t=" + key + "&to=/index.html";
  std::printf("forward_start %u: local port %u, entry %s\n", http.port(), door_port, entry.c_str());
  const std::string jar = (work / "cookies").string();
  const std::string curl = "curl -s -L -c " + jar + " -b " + jar + " '" + entry + "'";
  std::printf("curl through the door's entry link: ");
  std::fflush(stdout);
  if (std::system(curl.c_str()) != 0) std::printf("(curl failed)\n");
  const std::string bare =
      "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(door_port) +
      "/index.html";
  std::printf("curl without the cookie: status ");
  std::fflush(stdout);
  if (std::system(bare.c_str()) != 0) std::printf("(curl failed)");
  std::printf("\n");
}

void start_up(const Library& lib) {
  char tmpl[] = "/tmp/ui-demo-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  const std::string dir = std::string(tmpl) + "/app";
  Reply info(lib.call_sync(65, core_init_args(dir, "demo phone")));
  if (info.action() != 0) throw std::runtime_error("core_init failed");
  const std::string device_id = info.str();
  const std::string fingerprint = info.str();
  std::printf("core_init in %s: device %s, fingerprint %s\n", dir.c_str(), device_id.c_str(),
              fingerprint.c_str());

  const std::int64_t first = open_port();
  std::printf("core_events (first stream): %s\n",
              show(wait_one(lib.call(64, Args().str(std::to_string(first)).data()))).c_str());
  print_events("first", first, 1000ms);
  Reply lang(lib.call_sync(146, Args().str(" ZH_cn ").data()));
  lang.action();
  std::printf("set_language(\" ZH_cn \"): %s\n", lang.str().c_str());
  lib.call_sync(146, Args().str("en").data());

  const std::int64_t second = open_port();
  std::printf("core_events (second stream): %s\n",
              show(wait_one(lib.call(64, Args().str(std::to_string(second)).data()))).c_str());
  print_events("first", first, 300ms);
  print_events("second", second, 1000ms);
  walk_through(lib, second, tmpl);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : library_path();
  // The client below pairs and links on loopback; its LAN sweep and QUIC
  // endpoint must not reach this machine's networks.
  if (!isolate_network()) {
    std::fprintf(stderr, "ui_demo: no network namespace of its own\n");
    return 1;
  }
  try {
    Library lib(path);
    std::printf("loaded %s (%zu exports resolved)\n", path.c_str(), export_names().size());
    std::printf("bridge_content_hash: 0x%08X\n", static_cast<unsigned>(lib.x().content_hash()));
    lib.register_post();
    std::printf("init_app (id 99, reply port): %s\n", show(wait_one(lib.call(99, {}))).c_str());
    std::printf("lid_authorize (id 106, reply port): %s\n",
                show(wait_one(lib.call(106, {}))).c_str());
    std::printf("watch_sessions with tag 3 (id 183): %s\n",
                show(lib.call_sync(183, Args().i32(3).data())).c_str());
    std::printf("account_approve with invalid UTF-8 (id 1): %s\n",
                show(lib.call_sync(1, Args().i32(2).raw({0xC3, 0x28}).data())).c_str());
    std::printf("kept_bytes with one extra byte (id 103): %s\n",
                show(lib.call_sync(103, Args().u8(0).data())).c_str());
    std::printf(
        "core_events before core_init (id 64): %s\n",
        show(wait_one(lib.call(64, Args().str(std::to_string(open_port())).data()))).c_str());
    start_up(lib);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ui_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
