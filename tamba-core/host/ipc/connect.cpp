#include "tamba-core/host/ipc/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamba-core/host/spawn/spawn.hpp"
#include "tamba-core/runtime/home/home.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/cloexec.hpp"

namespace tamba::core::ipc {

namespace asio = boost::asio;
namespace v1 = proto::v1;

namespace {

constexpr std::string_view kTarget = "tamba_core::ipc";

// The next frame within the answer limit, as a Hello or the failure text.
rt::Task<Result<v1::Hello>> await_hello(DaemonConnection& conn, rt::Clock& clock) {
  auto timed = co_await rt::timeout(clock, kAnswerLimit, conn.next());
  if (!timed.ok()) co_return Error("tambad did not answer");
  auto& frame = timed.value();
  if (!frame.ok()) co_return Error(frame.error().to_string());
  if (!frame.value()) co_return Error("tambad closed the connection");
  auto& body = frame.value()->body;
  if (const auto* hello = body.hello()) co_return *hello;
  if (const auto* err = body.error()) co_return Error("tambad refused: " + err->message);
  co_return Error("unexpected reply from tambad");
}

rt::Task<Result<std::unique_ptr<DaemonConnection>>> open_socket(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    co_return Error("socket path holds a NUL byte: " + path);
  }
  asio::local::stream_protocol::endpoint ep;
  try {
    ep = asio::local::stream_protocol::endpoint(path);
  } catch (const std::exception& e) {
    co_return Error(e.what()).context("socket path " + path);
  }
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code opened;
  rt::open_cloexec(socket, ep.protocol(), opened);
  auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  co_return std::make_unique<DaemonConnection>(std::move(socket));
}

}  // namespace

rt::Task<Result<DaemonLink>> ipc_connect_daemon(std::uint32_t role,
                                                std::vector<std::string> features,
                                                rt::Clock& clock) {
  const std::string path = home::paths_daemon_socket();
  auto opened = co_await open_socket(path);
  if (!opened) co_return std::move(opened).error();
  auto conn = std::move(opened).value();

  auto token = ipc_read_token();
  if (!token) co_return std::move(token).error();
  const auto challenge = ipc_random_bytes();

  auto sent = co_await conn->send(ipc_hello_build(role, challenge, features));
  if (!sent) co_return Error(sent.error().to_string());
  auto first = co_await await_hello(*conn, clock);
  if (!first) co_return std::move(first).error();

  const auto expected = ipc_proof(*token, kSideServer, challenge, first->challenge.span());
  if (!ipc_ct_eq(expected, first->proof.span())) {
    co_return Error("the program answering at " + path + " is not this user's tambad");
  }

  v1::Hello second;
  second.protocol = kProtocol;
  const auto mine = ipc_proof(*token, kSideClient, challenge, first->challenge.span());
  second.proof = proto::Bytes::copy(mine);
  v1::Envelope::Body body;
  body.set_hello(std::move(second));
  sent = co_await conn->send(proto::envelope_from_body(std::move(body)));
  if (!sent) co_return Error(sent.error().to_string());

  auto final_hello = co_await await_hello(*conn, clock);
  if (!final_hello) co_return std::move(final_hello).error();
  co_return DaemonLink{std::move(conn), std::move(final_hello).value()};
}

rt::Task<Result<DaemonLink>> ipc_ensure_daemon(std::optional<std::filesystem::path> program,
                                               std::uint32_t role,
                                               std::vector<std::string> features,
                                               rt::Clock& clock) {
  auto attempt = co_await ipc_connect_daemon(role, features, clock);
  if (attempt || !program) co_return attempt;
  log::debug(kTarget, "tambad not reachable (" + attempt.error().message() + "); starting " +
                          program->string());
  if (auto started = ipc_spawn_daemon(*program, {"run"}); !started) {
    co_return std::move(started).error();
  }
  for (int i = 0; i < kStartTries; ++i) {
    co_await clock.sleep_for(kStartPause);
    attempt = co_await ipc_connect_daemon(role, features, clock);
    if (attempt) break;
  }
  co_return attempt;
}

Result<void> ipc_spawn_daemon(const std::filesystem::path& program, std::vector<std::string> args) {
  // One text naming the program and the cause, since callers show only the
  // outermost text of an error.
  auto failed = [&program](const Error& cause) {
    std::string text = "start " + program.string();
    for (const auto& part : cause.chain()) text += ": " + part;
    return Error(std::move(text));
  };
  // An empty or relative helper directory would start whatever program of
  // that name lies in the current directory.
  if (auto checked = spawn::check_helper_program(program); !checked) return failed(checked.error());
  spawn::SpawnRequest req;
  req.program = program;
  req.args = std::move(args);
  req.group = spawn::SpawnGroup::own_session;
  auto started = spawn::spawn_detached(req);
  if (!started) return failed(started.error());
  return {};
}

}  // namespace tamba::core::ipc
