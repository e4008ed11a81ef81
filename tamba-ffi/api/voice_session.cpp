/*
 * Runs a voice session from its first signal to its last update. voice_start registers a signal
 * channel under a new id and spawns voice_session_task, which opens the stream, holding back early
 * signals, and then starts a writer and a reader. In stream_phase that task waits for signals and
 * stream items together: signals pass on to the writer, while items are decoded into events that
 * change the one VoiceState and are published. The bridge's calls reach the task through the
 * registry, whose map is guarded by a mutex.
 */
#include "tamba-ffi/api/voice_session.hpp"

#include <deque>
#include <memory>

#include "tamba-core/net/mux/handle.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-proto/entry/voice.hpp"

namespace tamba::ffi {

using namespace std::chrono_literals;
using core::mux::StreamHandle;
using core::mux::StreamItem;
using Kind = VoiceSignal::Kind;

void VoiceRegistry::insert(std::uint64_t id, core::rt::Sender<VoiceSignal> signals) {
  std::lock_guard lk(mu_);
  sessions_.insert_or_assign(id, std::move(signals));
}

// Finding and sending happen under one lock, so `remove` cannot destroy the channel in between. A
// receiver that is already gone is ignored.
void VoiceRegistry::send(std::uint64_t id, VoiceSignal signal) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) (void)it->second.send(std::move(signal));
}

void VoiceRegistry::remove(std::uint64_t id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
}

bool VoiceRegistry::contains(std::uint64_t id) {
  std::lock_guard lk(mu_);
  return sessions_.contains(id);
}

namespace {

// Changed by the session task alone. Each update carries the whole record, so text and model of
// earlier events stay in it until replaced.
struct VoiceState {
  std::string text;
  std::string model;
  std::string error_code;
  std::string error;
  std::uint64_t id = 0;
  bool idle = false;
  VoiceStateCode state = VoiceStateCode::starting;
};

void publish(const RemoteEnv& env, const VoiceState& s) {
  if (!env.voice_publish) return;
  const auto code = static_cast<std::int32_t>(s.state);
  env.voice_publish(UiVoiceSession{saturate_i64(s.id), std::string(voice_state_text(code)), s.text,
                                   s.idle, s.model, s.error_code, s.error});
}

core::rt::Task<tamba::Result<StreamHandle, core::calls::RemoteError>> open_task(
    RemoteEnv env, std::string computer) {
  auto task = core::calls::remote_voice_stream_open(env.sink, *env.clock, std::move(computer));
  co_return co_await std::move(task);
}

// The one task that writes the stream: audio as it is, finish, cancel.
core::rt::Task<> writer_task(std::shared_ptr<StreamHandle> stream,
                             core::rt::Receiver<VoiceSignal> signals) {
  for (;;) {
    std::optional<VoiceSignal> s = co_await signals.recv();
    if (!s) co_return;
    // A finish leaves the loop running, so a cancel after it still closes the stream; a failed
    // write or a cancel ends the task.
    if (s->kind == Kind::audio) {
      auto write = stream->write(std::move(s->audio));
      auto written = co_await std::move(write);
      if (!written) co_return;
    } else if (s->kind == Kind::finish) {
      (void)stream->finish();
    } else {
      stream->close(core::mux::stream_end_of("cancelled", "cancelled"));
      co_return;
    }
  }
}

// Hands every item of the stream to the session task, which also watches
// its signals.
core::rt::Task<> reader_task(std::shared_ptr<StreamHandle> stream,
                             core::rt::Sender<StreamItem> items) {
  for (;;) {
    StreamItem item = co_await stream->recv();
    // Read before the item is moved away. The end item itself is still handed on, since
    // stream_phase takes the error from it.
    const bool end = std::holds_alternative<core::StreamEnd>(item);
    if (!items.send(std::move(item)) || end) co_return;
  }
}

// The mapping of one event onto the state.
void apply(VoiceState& s, const proto::v1::VoiceEvent& e) {
  // State 1 wins over the done flag: an event with both counts as loading. The text replaces the
  // former one, while an event without a model keeps the known one.
  if (e.state == 1) {
    s.state = VoiceStateCode::loading;
  } else {
    s.state = e.done ? VoiceStateCode::done : VoiceStateCode::running;
  }
  s.idle = e.idle;
  s.text = e.text;
  if (!e.model.empty()) s.model = e.model;
}

void fail(const RemoteEnv& env, VoiceState& s, std::string code, std::string text) {
  s.state = VoiceStateCode::failed;
  s.error_code = std::move(code);
  s.error = std::move(text);
  publish(env, s);
}

// The streaming phase; returns when the session is over.
core::rt::Task<> stream_phase(const RemoteEnv& env, VoiceState& s,
                              core::rt::Receiver<VoiceSignal>& signals,
                              core::rt::Sender<VoiceSignal>& writer,
                              core::rt::Receiver<StreamItem>& items, StreamHandle& stream) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    const std::size_t which = co_await core::rt::select(signals, items);
    if (which == 0) {
      std::optional<VoiceSignal> sig = signals.try_recv();
      // A closed signal channel counts as a cancel, which goes to the writer but publishes no
      // update.
      if (!sig) sig = VoiceSignal{Kind::cancel, {}};
      const bool cancel = sig->kind == Kind::cancel;
      (void)writer.send(std::move(*sig));
      if (cancel) co_return;
      continue;
    }
    std::optional<StreamItem> item = items.try_recv();
    if (!item) {
      if (s.state != VoiceStateCode::done) fail(env, s, "disconnected", {});
      co_return;
    }
    if (auto* bytes = std::get_if<proto::Bytes>(&*item)) {
      stream.consumed(bytes->size());
      // An event may be split over several items, so the undecoded rest stays here until more
      // bytes arrive.
      buffer.insert(buffer.end(), bytes->data(), bytes->data() + bytes->size());
      for (;;) {
        auto events = proto::take_voice_events(buffer);
        if (!events) {
          // A length past the limit would have this side buffer up to 4 GiB.
          fail(env, s, "bad_request", events.error().message());
          co_return;
        }
        if (events->empty()) break;
        for (const auto& e : *events) {
          apply(s, e);
          publish(env, s);
        }
        // The done event ends the session without waiting for the stream to close.
        if (s.state == VoiceStateCode::done) co_return;
      }
    } else if (auto* end = std::get_if<core::StreamEnd>(&*item)) {
      // An end with an error reports it; one without is a failure only if the session was not
      // done.
      if (!end->error_code.empty() || !end->error.empty()) {
        fail(env, s, end->error_code, end->error);
      } else if (s.state != VoiceStateCode::done) {
        fail(env, s, "disconnected", {});
      }
      co_return;
    } else if (std::holds_alternative<core::mux::StreamFin>(*item)) {
      if (s.state != VoiceStateCode::done) fail(env, s, "disconnected", {});
      co_return;
    }
  }
}

}  // namespace

core::rt::Task<> voice_session_task(RemoteEnv env, std::string computer, std::uint64_t id,
                                    core::rt::Receiver<VoiceSignal> signals) {
  VoiceState s;
  s.id = id;
  const auto voice = env.voice;
  // Removes the id on every way out, an early return or an exception included; signals that come
  // later are then dropped by the registry.
  struct Leave {
    std::shared_ptr<VoiceRegistry> voice;
    std::uint64_t id;
    ~Leave() {
      if (voice) voice->remove(id);
    }
  } leave{voice, id};

  // Opening: audio and finish wait in order; cancel ends it all silently.
  auto opening = core::rt::spawn(env.executor, open_task(env, computer));
  std::deque<VoiceSignal> queued;
  for (;;) {
    const std::size_t which = co_await core::rt::select(signals, opening);
    if (which == 1) break;
    std::optional<VoiceSignal> sig = signals.try_recv();
    if (!sig || sig->kind == Kind::cancel) {
      opening.abort();
      co_return;
    }
    queued.push_back(std::move(*sig));
  }
  auto opened = co_await opening.join();
  if (!opened) {
    fail(env, s, opened.error().code, opened.error().message);
    co_return;
  }

  auto stream = std::make_shared<StreamHandle>(std::move(opened).value());
  auto [wtx, wrx] = core::rt::unbounded_channel<VoiceSignal>();
  // Held signals enter the writer's channel before stream_phase can forward new ones: audio,
  // audio, finish from the opening stay ahead of a later cancel.
  for (auto& q : queued) (void)wtx.send(std::move(q));
  auto writer = core::rt::spawn(env.executor, writer_task(stream, std::move(wrx)));
  auto [itx, irx] = core::rt::unbounded_channel<StreamItem>();
  auto reader = core::rt::spawn(env.executor, reader_task(stream, std::move(itx)));

  auto phase = stream_phase(env, s, signals, wtx, irx, *stream);
  co_await std::move(phase);

  // The writer ends once its channel closes; it may still hold a write
  // waiting for credit, which the bound lets go.
  wtx = {};
  auto wait = core::rt::timeout(*env.clock, 5s, writer.join());
  auto joined = co_await std::move(wait);
  if (!joined) writer.abort();
  // The reader can still be waiting for an item, since a done event or a cancel ends the phase
  // before the stream's end arrives.
  reader.abort();
}

std::uint64_t voice_start(const std::optional<RemoteEnv>& env, std::string computer) {
  if (!env || !env->voice) return 0;
  const std::uint64_t id = env->voice->next_id();
  auto [tx, rx] = core::rt::unbounded_channel<VoiceSignal>();
  // Inserted before the spawn, so a signal sent right after the return finds its channel, and a
  // task that ends at once cannot remove the id before it is there.
  env->voice->insert(id, std::move(tx));
  // Dropping the handle lets the session run to its end.
  (void)core::rt::spawn_with_lang(env->executor,
                                  voice_session_task(*env, std::move(computer), id, std::move(rx)));
  return id;
}

}  // namespace tamba::ffi
