// The main job for remote sessions: starts the stand-in computer with a real
// shell, pairs with it by code, connects over a live link, lists its
// sessions, attaches to one and runs a command, moves a file both ways and
// fetches a page through a forward from a loopback web server, then stops.
//   sessions_demo
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tamba-core/forward/start.hpp"
#include "tamba-core/link/receive.hpp"
#include "tamba-core/mux/handle.hpp"
#include "tamba-core/pairing/pairing.hpp"
#include "tamba-core/rt/rt.hpp"
#include "tamba-core/secure/handshake.hpp"
#include "tamba-core/session_view/view.hpp"
#include "tamba-core/transfer/start.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-term/screen.hpp"

extern char** environ;

namespace {

using namespace tamba::core;
using namespace tamba::core::pairing;
using tamba::proto::v1::SessionInfo;
using namespace std::chrono_literals;
namespace rt = tamba::rt;
namespace fs = std::filesystem;
namespace crypto = tamba::crypto;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kViewStream = 1000;  // far above the streams the calls open
constexpr std::string_view kCode = "123456";

// A child program in a process group of its own; its output is read on a
// thread so that a chatty child never blocks in a full pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread([this, fd = out[0]] { drain(fd); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    reader_.join();  // the pipe closes with the group
  }

  // The next line starting with `prefix`; empty at the end or after `limit`.
  std::string until(std::string_view prefix, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (!cv_.wait_until(lk, deadline, [&] { return !lines_.empty() || ended_; })) return {};
      if (lines_.empty()) return {};
      std::string l = std::move(lines_.front());
      lines_.pop_front();
      if (l.starts_with(prefix)) return l;
    }
  }

 private:
  void drain(int fd) {
    std::string partial;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      std::lock_guard lk(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          partial.push_back(buf[i]);
        } else {
          lines_.push_back(std::exchange(partial, {}));
        }
      }
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

unsigned short port_of(Child& c) {
  const std::string l = c.until("PORT ");
  if (l.empty()) throw std::runtime_error("a helper program did not start");
  return static_cast<unsigned short>(std::stoi(l.substr(5)));
}

// Envelopes taken on the link's threads, handled on the main thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Envelope> queue;

  void put(const Envelope& env) {
    std::lock_guard lk(mu);
    queue.push_back(env);
    cv.notify_all();
  }
  std::optional<Envelope> next(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return !queue.empty(); })) return std::nullopt;
    Envelope env = std::move(queue.front());
    queue.pop_front();
    return env;
  }
};

// One computer as the client actor holds it: a link, its stream table,
// the remote state the transfers and forwards are admitted on.
struct Computer {
  rt::Runtime runtime{2, "sessions-demo"};
  std::shared_ptr<Mux> mux = Mux::create(rt::system_clock());
  LinkSenders senders;
  rt::JoinHandle<void> task;
  Inbox control;  // stream 0, other than Resume
  Inbox view;     // the session view's stream
  std::mutex actor_mu;
  RemoteCounters counters;
  RemoteComputer remote{"desk", rt::system_clock()};

  // Every task of the link ends before the runtime goes, on every way out.
  ~Computer() { end(); }

  RemoteSink sink() {
    return [this](RemoteRequest r) {
      std::lock_guard lk(actor_mu);
      if (auto* s = std::get_if<RemoteStreamRequest>(&r)) {
        remote_stream_open(&remote, counters, std::move(*s));
      } else if (auto* f = std::get_if<RemoteFeaturesRequest>(&r)) {
        remote_features_reply(&remote, std::move(*f));
      } else {
        remote_fail(r, RemoteError{"unsupported", "not used here"});
      }
    };
  }

  void link(SecureChannel channel) {
    auto [tx, inputs] = link_inputs_new();
    senders = std::move(tx);
    mux->set_link({senders.main.downgrade(), senders.second.downgrade(), senders.bulk.downgrade()},
                  1, 1);
    std::weak_ptr<Mux> weak = mux;
    LinkTaskArgs a{LinkId{"desk", 1},
                   std::move(channel),
                   std::move(inputs),
                   senders.main.downgrade(),
                   [this, weak](LinkEvent e) {
                     auto m = weak.lock();
                     if (!m) return;
                     if (std::holds_alternative<LinkDown>(e)) {
                       m->suspend_all();
                     } else if (auto* msg = std::get_if<PeerMessage>(&e)) {
                       const Envelope& env = msg->envelope;
                       if (env.stream == kViewStream) {
                         view.put(env);
                       } else if (env.stream != 0) {
                         m->dispatch(env.stream, env);
                       } else if (const auto* r = env.body.resume()) {
                         m->resume_apply(*r);
                       } else {
                         control.put(env);
                       }
                     }
                   },
                   &rt::system_clock()};
    task = rt::spawn(runtime.executor(), client_link_pace_task(std::move(a)));
    Envelope resume;
    resume.body.set_resume(mux->resume_build());
    send(std::move(resume));
    remote.mux = mux;
    remote.linked = true;
    remote.features = {"files", "upload", "file_ops", "tunnel"};
  }
  void send(std::optional<Envelope> env) {
    if (env && senders.main.try_send(std::move(*env)) != rt::TrySend::sent)
      throw std::runtime_error("the link did not take a message");
  }
  // Closing the main input ends the link; its tasks end before the runtime.
  void end() {
    senders = {};
    try {
      (void)rt::block_on(runtime.executor(), rt::timeout(rt::system_clock(), 10s, task.join()));
    } catch (...) {
    }
    task.abort();
    task = {};
  }
};

boost::asio::awaitable<HandshakeResult<HandshakeOutcome>> dial(SocketAddr addr,
                                                               crypto::DeviceIdentity identity,
                                                               ComputerKey key) {
  auto t = co_await tcp_connect_timeout(addr, 5s);
  if (!t) co_return std::move(t).error();
  HandshakePayload p;
  p.device_name = "Demo phone";
  p.device_kind = 2;
  p.app_version = "1.1.27";
  co_return co_await secure_handshake(std::move(*t), std::move(identity), std::move(p),
                                      HandshakeMode::Connect, key);
}

std::vector<std::string> rows_of(const SessionView& v) {
  std::vector<std::string> out;
  auto r = tamba::term::term_screen_reader(*v.terminal);
  for (std::uint32_t i = 0; i < tamba::term::term_size(*v.terminal).first; ++i)
    out.push_back(tamba::term::term_row_text(r, i, 400).first);
  return out;
}

bool shows(const SessionView& v, std::string_view row) {
  if (!v.terminal) return false;
  for (const auto& r : rows_of(v))
    if (r == row) return true;
  return false;
}

// Handles the view's messages until `done` holds.
template <class Done>
bool pump(Computer& c, SessionView& v, Done done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    auto env = c.view.next(deadline);
    if (!env) return false;
    auto out = session_handle_msg(v, *env);
    for (auto& e : out.send) c.send(std::move(e));
  }
  return true;
}

// A transfer table whose entries are waited for until they stop running.
struct Transfers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, TransferInfo> last;
  TransferTable table{[this](const TransferInfo& t) {
    std::lock_guard lk(mu);
    last[t.id] = t;
    cv.notify_all();
  }};

  TransferInfo wait(std::uint64_t id) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s,
                [&] { return last.contains(id) && last[id].state != TransferState::running; });
    return last[id];
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string describe(const TransferInfo& t) {
  if (t.state == TransferState::done) return "done, " + std::to_string(t.total) + " bytes";
  return "failed: " + t.error_code + " " + t.error_message;
}

// A plain HTTP/1.1 GET on loopback, answered in full.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& cookie) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  return out;
}

int run(const fs::path& work) {
  const fs::path shared = work / "computer", local = work / "phone", web = work / "web";
  for (const auto& d : {shared, local, web}) fs::create_directories(d);
  std::ofstream(shared / "report.txt") << "written on the computer\n";
  std::ofstream(local / "notes.txt") << "written on the phone\n";
  std::ofstream(web / "index.html") << "<p>served on the computer's loopback</p>\n";

  const std::string server =
      "import functools, http.server, sys\n"
      "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
      "    def log_message(self, *a): pass\n"
      "h = functools.partial(Quiet, directory=sys.argv[1])\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
      "print('PORT', s.server_address[1], flush=True)\n"
      "s.serve_forever()\n";
  Child http({TAMBA_PYTHON, "-c", server, web.string()});
  const std::uint16_t web_port = port_of(http);
  Child standin({TAMBA_PYTHON, TAMBA_COMPUTER_STANDIN, "--link", "--shell", "--files-root",
                 shared.string(), "--code", std::string(kCode), "--verdicts", "1"});
  const SocketAddr addr{boost::asio::ip::make_address("127.0.0.1"), port_of(standin)};
  std::printf("stand-in computer on %s, web server on port %u\n", addr.to_string().c_str(),
              web_port);

  Computer c;
  // Pairing by the code the computer shows.
  const auto identity = crypto::identity_generate();
  PairingContext ctx{identity, "Demo phone", 2, {}, nullptr, {}, {}, &rt::system_clock(), {}, {}};
  std::string last_state;
  ctx.event = [&](PairingEvent e) { last_state = e.second; };
  auto paired = rt::block_on(
      c.runtime.executor(),
      pairing::pairing_task(PairCode{addr.to_string(), std::string(kCode)}, std::move(ctx)));
  if (!paired) {
    std::printf("pairing failed: %s\n", last_state.c_str());
    return 1;
  }
  std::printf("paired with \"%s\" (%s)\n", paired->row.name.c_str(), paired->row.device_id.c_str());

  // Connecting with the keys pairing kept.
  const ComputerKey key{paired->row.keys.x25519, paired->row.keys.ed25519};
  auto out = rt::block_on(c.runtime.executor(), dial(addr, identity, key));
  if (!out.ok()) {
    std::printf("connect failed: %s\n", out.error().text().c_str());
    return 1;
  }
  c.link(std::move(out->channel));
  std::printf("linked\n");

  Envelope ask;
  ask.body.set_list_sessions({});
  c.send(std::move(ask));
  std::optional<SessionInfo> first;
  for (auto deadline = Clock::now() + 10s; !first;) {
    auto env = c.control.next(deadline);
    if (!env) break;
    if (const auto* list = env->body.session_list()) {
      for (const auto& s : list->sessions)
        std::printf("session %s: %s in %s\n", s.id.c_str(), s.title.c_str(), s.cwd.c_str());
      if (!list->sessions.empty()) first = list->sessions.front();
    }
  }
  if (!first) {
    std::printf("no session listed\n");
    return 1;
  }

  auto v = session_view_new("desk", first->id, kViewStream, "Demo phone", 2, 12, 60, true, 0);
  c.send(session_attach_msg(v));
  if (!pump(c, v, [&] { return v.attached && v.terminal && v.control_known; })) {
    std::printf("attach failed\n");
    return 1;
  }
  std::printf("attached to %s%s\n", first->id.c_str(), v.you_control ? ", in control" : "");
  auto typed = tamba::proto::Bytes::copy("echo \"$((6 * 7)) from bash\"");
  c.send(session_send_input(v, std::move(typed)));
  auto enter =
      tamba::proto::Bytes::copy(session_key_input(v, tamba::term::term_key_event_new("Enter", 0)));
  c.send(session_send_input(v, std::move(enter)));
  // Until the next prompt too, so that the rows show the command whole.
  const bool seen =
      pump(c, v, [&] { return shows(v, "42 from bash") && shows(v, "$") && v.unacked_count == 0; });
  std::printf("screen rows:\n");
  for (const auto& r : rows_of(v))
    if (!r.empty()) std::printf("  | %s\n", r.c_str());
  if (!seen) return 1;

  Transfers transfers;
  TransferEnv tenv{c.sink(), &rt::system_clock(), &transfers.table};
  const auto up = transfers.wait(remote_upload_file(tenv, c.runtime.executor(), "desk",
                                                    local / "notes.txt", std::nullopt, "in"));
  std::printf("upload notes.txt: %s, on the computer: %s", describe(up).c_str(),
              read_file(shared / "in" / "notes.txt").c_str());
  const auto down = transfers.wait(remote_download_file(tenv, c.runtime.executor(), "desk",
                                                        "/report.txt", local / "report.txt"));
  std::printf("download report.txt: %s, on the phone: %s", describe(down).c_str(),
              read_file(local / "report.txt").c_str());

  ForwardEnv fenv{c.sink(), &rt::system_clock(),
                  std::make_shared<ForwardTable>([](std::vector<ForwardInfo>) {})};
  auto fwd = rt::block_on(c.runtime.executor(),
                          forward_start(fenv, c.runtime.executor(), "desk", web_port, false));
  if (!fwd.ok()) {
    std::printf("forward failed: %s %s\n", fwd.error().code.c_str(), fwd.error().message.c_str());
    return 1;
  }
  std::printf("forward of port %u listens on 127.0.0.1:%u\n", web_port, fwd->local_port);
  const std::string cookie = "ovrel-" + std::to_string(fwd->local_port) + "=" + fwd->key;
  const std::string page = http_get(fwd->local_port, "/index.html", cookie);
  const auto eol = page.find("\r\n");
  const auto body = page.find("\r\n\r\n");
  std::printf("GET /index.html: %s\n  %s", page.substr(0, eol).c_str(),
              body == std::string::npos ? "\n" : page.substr(body + 4).c_str());
  const std::string refused = http_get(fwd->local_port, "/index.html", "none=1");
  std::printf("without the cookie: %s\n", refused.substr(0, refused.find("\r\n")).c_str());

  remote_forward_stop(*fenv.table, "desk", web_port);
  c.end();
  std::printf("stopped\n");
  return up.state == TransferState::done && down.state == TransferState::done &&
                 page.find("served on the computer") != std::string::npos
             ? 0
             : 1;
}

}  // namespace

int main() {
  tamba::i18n::i18n_set_lang(tamba::i18n::Lang::en);
  char tmpl[] = "/tmp/sessions-demo.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  int rc = 1;
  try {
    rc = run(tmpl);
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
  }
  std::error_code ignored;
  fs::remove_all(tmpl, ignored);
  return rc;
}
