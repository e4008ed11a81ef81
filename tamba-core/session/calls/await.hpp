// The requester's side of a remote request: hand it to the client actor,
// wait on the one-shot reply with the method's deadline, and turn what
// comes back into the response message or a RemoteError.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tamba-core/runtime/rt/select.hpp"
#include "tamba-core/session/calls/methods.hpp"
#include "tamba-core/session/calls/remote.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::core::calls {

// Delivers a request to the client actor; a request dropped because the
// actor has ended closes its reply channel.
using RemoteSink = std::function<void(RemoteRequest)>;

inline constexpr auto kRemoteAnswerWait = std::chrono::seconds{20};

// A stream's failure as a remote error; the link going away reads as
// disconnected.
RemoteError remote_error_of(const mux::StreamError& e);

// A closed channel reads as disconnected, an elapsed deadline as timeout.
template <class T>
rt::Task<Result<T, RemoteError>> remote_await(rt::Clock& clock,
                                              rt::OneshotReceiver<Result<T, RemoteError>> rx,
                                              rt::Clock::Duration deadline) {
  auto got = co_await rt::timeout(clock, deadline, rx.recv());
  if (!got) co_return remote_err_timeout();
  if (!*got) co_return remote_err_disconnected();
  co_return std::move(**got);
}

// A Reply carrying an error gives that error; otherwise its payload is
// decoded as the method's response.
template <class M>
Result<M, RemoteError> remote_reply_decode(const Reply& reply) {
  if (!reply.error.empty() || !reply.error_code.empty()) return remote_error_from_end(reply);
  auto decoded = proto::decode_slice<M>(std::span(reply.payload.data(), reply.payload.size()));
  if (!decoded) return remote_err_bad_request(decoded.error().to_string());
  return std::move(decoded).value();
}

// A call of `method` with `request` as payload; `Resp` is the method's
// response message.
template <class Resp, class Req>
rt::Task<Result<Resp, RemoteError>> remote_call(const RemoteSink& sink, rt::Clock& clock,
                                                std::string device_id, std::string_view method,
                                                const Req& request) {
  const RemoteMethod* m = remote_method(method);
  if (!m || m->stream) co_return remote_err_bad_request("unknown method " + std::string(method));
  auto [tx, rx] = rt::oneshot<RemoteReplyResult>();
  Call call;
  call.device_id = device_id;
  call.service = std::string(method);
  call.payload = proto::Bytes(proto::encode(request));
  sink(RemoteCallRequest{std::move(device_id), std::move(call), std::string(m->feature),
                         std::move(tx)});
  auto reply = co_await remote_await(clock, std::move(rx), m->deadline);
  if (!reply) co_return std::move(reply).error();
  co_return remote_reply_decode<Resp>(*reply);
}

// The computer's advertised features (queued while it has no link).
rt::Task<RemoteFeaturesResult> remote_features_query(const RemoteSink& sink, rt::Clock& clock,
                                                     std::string device_id);

// The stream `voice.recognize`, accepted by the computer.
rt::Task<Result<mux::StreamHandle, RemoteError>> remote_voice_stream_open(const RemoteSink& sink,
                                                                          rt::Clock& clock,
                                                                          std::string device_id);

// Any stream of the table: admitted by the actor, then accepted by the
// computer, each within `wait`; the accept's payload is returned. The
// feature is the method's unless one is given.
struct RemoteStreamAccepted {
  mux::StreamHandle stream;
  std::uint8_t lane = 2;
  proto::Bytes payload;
};
rt::Task<Result<RemoteStreamAccepted, RemoteError>> remote_stream_start(
    const RemoteSink& sink, rt::Clock& clock, std::string device_id, Open open,
    std::optional<std::string> feature = std::nullopt,
    rt::Clock::Duration wait = kRemoteAnswerWait);

}  // namespace tamba::core::calls
