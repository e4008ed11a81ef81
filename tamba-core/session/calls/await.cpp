/*
 * Issues remote requests from coroutines: a one-shot channel is made, its sending end goes to the
 * client actor inside the request, and remote_await waits on the receiving end. Starting a stream
 * takes two waits, for the actor's admission and then for the computer's accept. The voice stream
 * is one such start with a fixed service and an empty record as payload.
 */
#include "tamba-core/session/calls/await.hpp"

#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::calls {

RemoteError remote_error_of(const mux::StreamError& e) {
  // Link loss is told by comparing with the converted link-closed error, so it gets the localized
  // text; other errors keep their own code and text.
  if (e == mux::stream_error_of(mux::stream_link_closed())) return remote_err_disconnected();
  return {e.code, e.text};
}

rt::Task<RemoteFeaturesResult> remote_features_query(const RemoteSink& sink, rt::Clock& clock,
                                                     std::string device_id) {
  auto [tx, rx] = rt::oneshot<RemoteFeaturesResult>();
  sink(RemoteFeaturesRequest{std::move(device_id), std::move(tx)});
  co_return co_await remote_await(clock, std::move(rx), kRemoteAnswerWait);
}

rt::Task<Result<RemoteStreamAccepted, RemoteError>> remote_stream_start(
    const RemoteSink& sink, rt::Clock& clock, std::string device_id, Open open,
    std::optional<std::string> feature, rt::Clock::Duration wait) {
  if (!feature) {
    const RemoteMethod* m = remote_method(open.service);
    feature = m ? std::string(m->feature) : std::string();
  }
  // Copied here because the request below still takes device_id itself.
  open.device_id = device_id;
  auto [tx, rx] = rt::oneshot<RemoteStreamResult>();
  sink(RemoteStreamRequest{std::move(device_id), std::move(open), std::move(*feature),
                           std::move(tx)});
  auto admitted = co_await remote_await(clock, std::move(rx), wait);
  if (!admitted) co_return std::move(admitted).error();
  RemoteOpened opened = std::move(admitted).value();
  // The wait starts afresh: with the default 20 s, a start may take nearly 40 s before it reads as
  // timeout.
  auto accepted = co_await rt::timeout(clock, wait, opened.stream.open_result());
  if (!accepted) co_return remote_err_timeout();
  if (!*accepted) co_return remote_error_of(accepted->error());
  co_return RemoteStreamAccepted{std::move(opened.stream), opened.lane,
                                 std::move(*accepted).value()};
}

rt::Task<Result<mux::StreamHandle, RemoteError>> remote_voice_stream_open(const RemoteSink& sink,
                                                                          rt::Clock& clock,
                                                                          std::string device_id) {
  Open open;
  open.service = "voice.recognize";
  open.payload = proto::Bytes(proto::encode_empty_record());
  open.window = mux::kStreamWindow;
  auto started = co_await remote_stream_start(sink, clock, std::move(device_id), std::move(open));
  if (!started) co_return std::move(started).error();
  // The accept must carry an empty record too; a payload that fails to decode turns an accepted
  // stream into bad_request.
  auto nothing =
      proto::decode_empty_record(std::span(started->payload.data(), started->payload.size()));
  if (!nothing) co_return remote_err_bad_request(nothing.error().to_string());
  co_return std::move(started->stream);
}

}  // namespace tamba::core::calls
