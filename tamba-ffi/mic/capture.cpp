/*
 * Runs a microphone capture on a detached thread and hands its audio to a sink in fixed-size
 * chunks. The stream callback mixes a device block to mono and offers it to a bounded queue; the
 * capture thread pops it, resamples if the device rate differs, converts to 16-bit and posts
 * little-endian bytes. start_capture blocks on a promise until the device has started or failed,
 * and after a success puts a stop handle in a process-wide slot. stop_capture takes that handle
 * out and raises an atomic flag that the capture loop polls.
 */
#include "tamba-ffi/mic/capture.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tamba-ffi/mic/convert.hpp"
#include "tamba-ffi/mic/resampler.hpp"

namespace tamba::ffi::mic {
namespace {

using Block = std::vector<float>;

// Blocks from the audio layer's thread to the "mic" thread. Offers never
// wait: a full queue, or one nobody reads any more, drops the block.
class BlockQueue {
 public:
  // Bounds memory when the reader falls behind. With 10 ms blocks, 256 of them hold about 2.56
  // seconds before new ones are dropped.
  static constexpr std::size_t kCapacity = 256;

  void offer(Block block) {
    std::lock_guard lock(mutex_);
    if (reader_gone_ || blocks_.size() >= kCapacity) return;
    blocks_.push_back(std::move(block));
    ready_.notify_one();
  }
  void close_sending() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_one();
  }
  // Frees what is queued and makes later offers no-ops, so a callback that still fires cannot
  // refill a queue without a reader.
  void close_reading() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    blocks_.clear();
  }

  enum class Got { block, timeout, ended };
  // Queued blocks win over sender_gone_, so ended is reported after the queue has drained. The
  // predicate also absorbs spurious wake-ups.
  Got pop_for(std::chrono::milliseconds wait, Block& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !blocks_.empty() || sender_gone_; });
    if (!blocks_.empty()) {
      out = std::move(blocks_.front());
      blocks_.pop_front();
      return Got::block;
    }
    return sender_gone_ ? Got::ended : Got::timeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Block> blocks_;
  bool sender_gone_ = false;
  bool reader_gone_ = false;
};

// The sending side as the stream callback holds it: when the stream lets
// go of its callback, the queue learns that no block will come.
struct QueueSender {
  explicit QueueSender(std::shared_ptr<BlockQueue> q) : queue(std::move(q)) {}
  // Runs when the last shared_ptr to this sender goes, which may be on whichever thread destroys
  // the callback.
  ~QueueSender() { queue->close_sending(); }
  std::shared_ptr<BlockQueue> queue;
};

// Sending a stop and dropping the sender mean the same to the capture.
struct StopFlag {
  std::atomic<bool> raised{false};
};
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopFlag> f) : flag_(std::move(f)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = default;
  // A moved-from sender has a null flag_; the test keeps the leftovers of a move from raising or
  // dereferencing it.
  ~StopSender() {
    if (flag_) flag_->raised = true;
  }
  void send() { flag_->raised = true; }

 private:
  std::shared_ptr<StopFlag> flag_;
};

std::mutex slot_mutex;
// Call with slot_mutex held. The heap object is never destroyed, so static destruction at exit
// cannot take the slot away from a thread still using it.
std::optional<StopSender>& stop_slot() {
  static auto* slot = new std::optional<StopSender>();  // lives until exit
  return *slot;
}

// Writes the low byte first whatever the machine's byte order: -2 becomes 0xFFFE and is stored as
// FE FF.
std::vector<std::uint8_t> le_bytes(const std::int16_t* samples, std::size_t n) {
  std::vector<std::uint8_t> out(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// A null resampler means the device already delivers kOutputRate.
struct Started {
  std::unique_ptr<InputStream> stream;
  std::unique_ptr<Resampler> resampler;
};

// Opens and starts the default input; the error is what start_capture
// reports to its caller.
Result<Started> open_input(const HostFactory& make_host, const std::shared_ptr<BlockQueue>& queue) {
  // An empty factory and a null host both end in the same "no microphone" error as a missing
  // device.
  auto host = make_host ? make_host() : nullptr;
  auto device = host ? host->default_input() : nullptr;
  if (!device) return Error("no microphone");
  auto config = device->default_config();
  if (!config) return std::move(config).error().context("the microphone's settings");
  if (!format_usable(config->format))
    return Error(std::string("samples as ") + format_name(config->format));

  // A reported channel count of 0 counts as 1, which keeps the division in the callback valid.
  const std::size_t channels = std::max<std::uint32_t>(config->channels, 1);
  const SampleFormat format = config->format;
  // Shared because std::function needs a copyable callable; copies of the callback then hold one
  // sender, and the queue closes when the last of them goes.
  auto sender = std::make_shared<QueueSender>(queue);
  auto stream = device->build_stream(
      *config, [sender, channels, format](const void* data, std::size_t samples) {
        Block mono;
        // The extra slot covers a short last frame: 5 samples in 2 channels make 3 mono values,
        // and 5 / 2 + 1 is 3.
        mono.reserve(samples / channels + 1);
        mix_to_mono(format, channels, data, samples, mono);
        sender->queue->offer(std::move(mono));
      });
  sender.reset();  // only the stream's callback holds it now
  if (!stream) return std::move(stream).error();
  if (auto started = (*stream)->start(); !started)
    return std::move(started).error().context("the microphone did not start");

  Started out{std::move(*stream), nullptr};
  if (config->rate != kOutputRate) {
    // The stream is already running here. If this fails, returning destroys it along with `out`.
    auto rs = Resampler::create(config->rate, kOutputRate);
    if (!rs) return std::move(rs).error();
    out.resampler = std::move(*rs);
  }
  return out;
}

// Body of the "mic" thread. It fulfils the promise once, before the loop, because start_capture is
// blocked on it.
void capture_main(HostFactory make_host, std::shared_ptr<StopFlag> stop,
                  std::promise<Result<void>> report, ChunkSink sink) {
  auto queue = std::make_shared<BlockQueue>();
  auto opened = open_input(make_host, queue);
  if (!opened) {
    queue->close_reading();
    report.set_value(std::move(opened).error());
    return;
  }
  std::unique_ptr<InputStream> stream = std::move(opened->stream);
  std::unique_ptr<Resampler> resampler = std::move(opened->resampler);
  report.set_value(Result<void>());

  std::vector<float> pending;  // resampler input
  std::vector<float> resampled;
  std::vector<std::int16_t> out;
  out.reserve(kChunkSamples * 2);
  Block block;
  while (!stop->raised) {
    // The 50 ms limit bounds how long a raised stop goes unnoticed when the device delivers
    // nothing.
    const auto got = queue->pop_for(std::chrono::milliseconds(50), block);
    if (got == BlockQueue::Got::timeout) continue;
    if (got == BlockQueue::Got::ended) break;
    if (!resampler) {
      for (float x : block) out.push_back(to_i16(x));
    } else {
      pending.insert(pending.end(), block.begin(), block.end());
      std::size_t taken = 0;
      // Feeds whole rounds and keeps the rest for later blocks: 2,500 pending frames give two
      // rounds of 1,024 and leave 452.
      while (pending.size() - taken >= resampler->input_frames_next()) {
        const std::size_t n = resampler->input_frames_next();
        resampled.clear();
        if (!resampler->process({pending.data() + taken, n}, resampled)) break;
        for (float x : resampled) out.push_back(to_i16(x));
        taken += n;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    std::size_t posted = 0;
    // Posts full chunks and carries the rest over: 3,500 samples give two chunks of 1,600 and
    // leave 300.
    while (out.size() - posted >= kChunkSamples) {
      // A refused chunk means nobody listens, so no remainder or end marker follows; returning
      // destroys the stream.
      if (!sink(le_bytes(out.data() + posted, kChunkSamples))) {
        queue->close_reading();
        return;
      }
      posted += kChunkSamples;
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(posted));
  }

  // Closed before the stream is released, so blocks arriving during the teardown are discarded.
  queue->close_reading();
  stream.reset();  // releases the device
  if (!out.empty() && !sink(le_bytes(out.data(), out.size()))) return;
  sink({});
}

}  // namespace

Result<void> start_capture(HostFactory host, ChunkSink sink) {
  stop_capture();
  auto flag = std::make_shared<StopFlag>();
  std::promise<Result<void>> report;
  std::future<Result<void>> started = report.get_future();
  try {
    std::thread thread([host = std::move(host), flag, report = std::move(report),
                        sink = std::move(sink)]() mutable {
      pthread_setname_np(pthread_self(), "mic");
      capture_main(std::move(host), std::move(flag), std::move(report), std::move(sink));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  // Stays in place if the promise is destroyed unfulfilled, when get() throws future_error.
  Result<void> outcome = Error("the microphone did not start");
  try {
    outcome = started.get();
  } catch (const std::future_error&) {
    // The thread ended without a report.
  }
  if (!outcome) return outcome;
  std::lock_guard lock(slot_mutex);
  // emplace destroys a handle that a concurrent start may have stored, and its destructor stops
  // that capture.
  stop_slot().emplace(std::move(flag));
  return {};
}

void stop_capture() noexcept {
  // The handle is swapped out under the lock and used after it is released. The slot is then
  // empty, so a second stop finds nothing.
  std::optional<StopSender> taken;
  {
    std::lock_guard lock(slot_mutex);
    taken.swap(stop_slot());
  }
  if (taken) taken->send();
}

}  // namespace tamba::ffi::mic
