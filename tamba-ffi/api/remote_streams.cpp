// The remote operations that hold work of the client: reading part of a
// file over an "fs.read" stream, port forwards and file transfers. The
// forward and transfer bodies return at once; their tasks report through
// the client's tables.
#include <algorithm>

#include "tamba-core/session/forward/start.hpp"
#include "tamba-core/session/transfer/start.hpp"
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/remote_frame.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/state.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::ffi {

std::uint64_t fs_read_length(std::int64_t wanted) noexcept {
  const auto n = static_cast<std::uint64_t>(wanted);
  return std::clamp<std::uint64_t>(n, 1, kFsReadMax);
}

namespace {

namespace ops = bridge::ops;
using core::calls::RemoteError;

// ---- fs_read ----

core::rt::Task<RemoteResult<UiFsRead>> fs_read_task(RemoteEnv env, std::string computer,
                                                    std::string path, std::int64_t offset,
                                                    std::int64_t length) {
  const std::uint64_t wanted = fs_read_length(length);
  v1::FsReadRequest req;
  req.path = std::move(path);
  req.offset = static_cast<std::uint64_t>(offset);
  req.length = wanted;
  core::Open open;
  open.window = core::mux::kStreamWindow;
  open.service = "fs.read";
  open.payload = proto::Bytes(proto::encode_fs_read_request(req));
  auto start = core::calls::remote_stream_start(env.sink, *env.clock, std::move(computer),
                                                std::move(open), std::string("files"));
  auto started = co_await std::move(start);
  if (!started) co_return std::move(started).error();
  auto entry = proto::decode_fs_entry(
      std::span<const std::uint8_t>(started->payload.data(), started->payload.size()));
  if (!entry) co_return core::calls::remote_err_bad_request(entry.error().to_string());

  core::mux::StreamHandle& stream = started->stream;
  Bytes data;
  for (;;) {
    core::mux::StreamItem item = co_await stream.recv();
    if (auto* bytes = std::get_if<proto::Bytes>(&item)) {
      // More than was asked is a broken answer, not something to hold.
      if (data.size() + bytes->size() > wanted) {
        co_return core::calls::remote_err_bad_request("the computer sent more than " +
                                                      std::to_string(wanted) + " bytes");
      }
      data.insert(data.end(), bytes->data(), bytes->data() + bytes->size());
      stream.consumed(bytes->size());
    } else if (std::holds_alternative<core::mux::StreamFin>(item)) {
      stream.close(core::StreamEnd{});
      break;
    } else if (auto* end = std::get_if<core::StreamEnd>(&item)) {
      if (!end->error_code.empty() || !end->error.empty()) {
        co_return RemoteError{end->error_code, end->error};
      }
      break;
    }
  }
  UiFsRead r;
  r.entry = fs_entry_to_api(*entry);
  const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(entry->size, INT64_MAX));
  r.eof = fs_read_eof(offset, data.size(), size);
  r.data = std::move(data);
  co_return r;
}

const bridge::BodyRegistration<ops::fs_read> fs_read{
    [](std::string computer, std::string path, std::int64_t offset, std::int64_t length) {
      return remote_future<UiFsRead>(fs_read_task, std::move(computer), std::move(path), offset,
                                     length);
    }};

// ---- forwards ----

core::rt::Task<RemoteResult<UiForward>> forward_start_task(RemoteEnv env, std::string computer,
                                                           std::uint16_t port, bool exact) {
  core::forward::ForwardEnv fenv{env.sink, env.clock, env.forwards};
  auto task =
      core::forward::forward_start(std::move(fenv), env.executor, std::move(computer), port, exact);
  auto started = co_await std::move(task);
  if (!started) co_return std::move(started).error();
  co_return forward_to_api(*started);
}

const bridge::BodyRegistration<ops::forward_start> forward_start{
    [](std::string computer, std::uint16_t port, bool exact) {
      return remote_future<UiForward>(forward_start_task, std::move(computer), port, exact);
    }};

const bridge::BodyRegistration<ops::forwards> forwards{[] {
  std::vector<UiForward> out;
  auto env = remote_env();
  if (!env || !env->forwards) return out;
  for (const auto& f : core::forward::remote_forwards_list(*env->forwards))
    out.push_back(forward_to_api(f));
  return out;
}};

const bridge::BodyRegistration<ops::forward_stop> forward_stop{
    [](std::string computer, std::uint16_t port) {
      auto env = remote_env();
      if (env && env->forwards) core::forward::remote_forward_stop(*env->forwards, computer, port);
    }};

// ---- transfers ----

// Runs `start` with the transfer environment; 0 before the client runs.
template <class F>
std::int64_t with_transfers(F start) {
  auto env = remote_env();
  if (!env || !env->transfers) return 0;
  core::transfer::TransferEnv tenv{env->sink, env->clock, env->transfers.get()};
  return static_cast<std::int64_t>(start(tenv, env->executor));
}

const bridge::BodyRegistration<ops::upload_file_to> upload_file_to{
    [](std::string computer, std::string local_path, std::string name, std::string folder) {
      return with_transfers(
          [&](const core::transfer::TransferEnv& t, const core::rt::Executor& ex) {
            std::optional<std::string> shown;
            if (!name.empty()) shown = std::move(name);
            return core::transfer::remote_upload_file(t, ex, std::move(computer), local_path,
                                                      std::move(shown), std::move(folder));
          });
    }};

const bridge::BodyRegistration<ops::upload_file> upload_file{
    [](std::string computer, std::string local_path, std::string name) {
      return (*bridge::body_of<ops::upload_file_to>())(std::move(computer), std::move(local_path),
                                                       std::move(name), std::string());
    }};

const bridge::BodyRegistration<ops::upload_bytes> upload_bytes{[](std::string computer,
                                                                  std::string name,
                                                                  std::vector<std::uint8_t> bytes) {
  return with_transfers([&](const core::transfer::TransferEnv& t, const core::rt::Executor& ex) {
    return core::transfer::remote_upload_bytes(t, ex, std::move(computer), std::move(name),
                                               proto::Bytes::copy(bytes));
  });
}};

const bridge::BodyRegistration<ops::download_file> download_file{[](std::string computer,
                                                                    std::string remote_path,
                                                                    std::string local_path) {
  return with_transfers([&](const core::transfer::TransferEnv& t, const core::rt::Executor& ex) {
    return core::transfer::remote_download_file(t, ex, std::move(computer), std::move(remote_path),
                                                local_path);
  });
}};

const bridge::BodyRegistration<ops::cancel_transfer> cancel_transfer{[](std::int64_t id) {
  auto env = remote_env();
  if (env && env->transfers) (void)env->transfers->cancel(static_cast<std::uint64_t>(id));
}};

const bridge::BodyRegistration<ops::transfers> transfers{[] {
  std::vector<UiTransfer> out;
  auto env = remote_env();
  if (!env || !env->transfers) return out;
  for (const auto& t : env->transfers->list()) out.push_back(transfer_to_api(t));
  return out;
}};

// ---- paths into a session ----

// The actor quotes and joins the paths for the session's terminal.
const bridge::BodyRegistration<ops::insert_paths> insert_paths{
    [](std::uint32_t session, std::vector<std::string> paths) {
      core_send(core::client::msg::InsertPaths{std::move(paths), session});
    }};

}  // namespace

}  // namespace tamba::ffi
