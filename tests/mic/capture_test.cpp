// The capture over a scripted audio device: conversions, chunking, the
// remainder and end chunk, start errors, stopping, resampling.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tamba-ffi/mic/capture.hpp"
#include "tamba-ffi/mic/convert.hpp"

namespace tamba::ffi::mic {
namespace {

using namespace std::chrono_literals;

// Delivers its blocks as soon as the stream starts, from a thread of its
// own as a real audio layer would.
struct Script {
  // The defaults match what the capture puts out, 16 kHz mono 16-bit, so without changes the
  // samples pass through one for one and tests can count them exactly.
  InputConfig config{16000, 1, SampleFormat::i16};
  std::vector<std::vector<std::uint8_t>> blocks;
  // When set, config_error fails the question for the settings and start_error fails the start of
  // a stream that was already built.
  std::optional<Error> config_error, start_error;
  bool no_device = false;
};

class FakeStream final : public InputStream {
 public:
  FakeStream(const Script& s, BlockFn fn) : script_(s), fn_(std::move(fn)) {}
  ~FakeStream() override {
    // The thread uses script_ and fn_ through this, so it must end before they are destroyed.
    // After a refused start there is no thread, and join on it would throw.
    if (feeder_.joinable()) feeder_.join();
  }
  Result<void> start() override {
    if (script_.start_error) return *script_.start_error;
    feeder_ = std::thread([this] {
      // The callback counts samples over all channels, not bytes or frames: 1600 stereo f32 frames
      // are 12800 bytes, passed on as 3200 samples.
      const std::size_t width = format_bytes(script_.config.format);
      for (const auto& b : script_.blocks) fn_(b.data(), b.size() / width);
    });
    return {};
  }

 private:
  Script script_;
  BlockFn fn_;
  std::thread feeder_;
};

class FakeDevice final : public InputDevice {
 public:
  explicit FakeDevice(Script s) : script_(std::move(s)) {}
  Result<InputConfig> default_config() override {
    if (script_.config_error) return *script_.config_error;
    return script_.config;
  }
  // The settings passed in are ignored; the stream goes by the script's own config, the same one
  // default_config reports.
  Result<std::unique_ptr<InputStream>> build_stream(const InputConfig&, BlockFn fn) override {
    return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(script_, std::move(fn)));
  }

 private:
  Script script_;
};

// The factory keeps its own copy of the script and makes a new host at each call, so it stays
// usable after the test's Script has changed or gone.
HostFactory host_of(Script s) {
  struct Host final : AudioHost {
    Script script;
    std::unique_ptr<InputDevice> default_input() override {
      if (script.no_device) return nullptr;
      return std::make_unique<FakeDevice>(script);
    }
  };
  return [s] {
    auto h = std::make_unique<Host>();
    h->script = s;
    return std::unique_ptr<AudioHost>(std::move(h));
  };
}

// Copies the samples as they lie in memory, in the machine's byte order, the way mix_to_mono reads
// them.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Puts little-endian pairs together by hand, so the result does not depend on the machine: bytes
// 64 and 6 give 64 + 6 * 256 = 1600. An odd last byte is dropped.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& chunk) {
  std::vector<std::int16_t> out(chunk.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
  return out;
}

// What the user interface's stream received, and whether it was let go.
class Collector {
 public:
  // The returned closure, with its copies, holds the only lasting reference to the token, so
  // alive_ expires when the last copy is destroyed. The closure also holds this, so the Collector
  // must outlive it. A second call would make alive_ follow the new sink only.
  ChunkSink sink(std::size_t accept = SIZE_MAX) {
    auto token = std::make_shared<int>(0);
    alive_ = token;
    return [this, token, accept](std::vector<std::uint8_t> chunk) {
      std::lock_guard lock(mutex_);
      // The refused chunk is not stored, so chunks() never holds more than accept chunks.
      if (chunks_.size() >= accept) return false;
      chunks_.push_back(std::move(chunk));
      changed_.notify_all();
      return true;
    };
  }
  // Chunks that came before the call count too, as the condition is checked before waiting. False
  // means that n chunks did not come within 10 seconds.
  bool wait_chunks(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return chunks_.size() >= n; });
  }
  // The capture let go of its sink: the stream's end.
  bool wait_released() {
    // The end of a weak_ptr's object wakes nobody, so this polls: 1000 rounds of 10 ms, about 10
    // seconds at most.
    for (int i = 0; i < 1000 && !alive_.expired(); ++i) std::this_thread::sleep_for(10ms);
    return alive_.expired();
  }
  // Returns a copy, so a test can look at it without the lock while the capture may still be
  // adding.
  std::vector<std::vector<std::uint8_t>> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::weak_ptr<int> alive_;
};

TEST(MicConvert, SixteenBitSamplesScaleBy32767Over32768) {
  // Going in divides by 32768 and coming out multiplies by 32767, rounded: 16384 becomes 0.5, then
  // 16383.5, then 16384, while -32768 becomes -1.0 and then -32767.
  const std::vector<std::pair<std::int16_t, std::int16_t>> cases = {
      {100, 100}, {16384, 16384}, {32767, 32766}, {-32768, -32767}, {0, 0}, {-1, -1}};
  for (auto [in, want] : cases) {
    std::vector<float> mono;
    mix_to_mono(SampleFormat::i16, 1, &in, 1, mono);
    EXPECT_EQ(to_i16(mono.at(0)), want) << in;
  }
}

TEST(MicConvert, EveryUsableFormatMapsToFloat) {
  auto one = [](SampleFormat f, const void* p) {
    std::vector<float> out;
    mix_to_mono(f, 1, p, 1, out);
    return out.at(0);
  };
  // Unsigned formats have their silence at mid-range: u16 49152 is (49152 - 32768) / 32768 = 0.5.
  // The inputs are picked so that the results are exact floats and can be compared with EXPECT_EQ.
  const std::uint8_t u8 = 0;
  const std::uint16_t u16 = 49152;
  const std::int32_t i32 = -1073741824;
  const float f32 = 0.25f;
  const double f64 = -0.75;
  EXPECT_EQ(one(SampleFormat::u8, &u8), -1.0f);
  EXPECT_EQ(one(SampleFormat::u16, &u16), 0.5f);
  EXPECT_EQ(one(SampleFormat::i32, &i32), -0.5f);
  EXPECT_EQ(one(SampleFormat::f32, &f32), 0.25f);
  EXPECT_EQ(one(SampleFormat::f64, &f64), -0.75f);
  for (auto f : {SampleFormat::i8, SampleFormat::i24, SampleFormat::i64, SampleFormat::u24,
                 SampleFormat::u32, SampleFormat::u64})
    EXPECT_FALSE(format_usable(f)) << format_name(f);
}

TEST(MicConvert, FramesAreMixedToTheirMeanAndAShortLastFrameCounts) {
  // Five samples in two channels make two full frames and one of a single sample. That last one is
  // divided by 1, not 2, and so stays 0.75.
  const std::vector<float> stereo = {1.0f, -1.0f, 0.5f, 0.25f, 0.75f};
  std::vector<float> mono;
  mix_to_mono(SampleFormat::f32, 2, stereo.data(), stereo.size(), mono);
  EXPECT_EQ(mono, (std::vector<float>{0.0f, 0.375f, 0.75f}));
  // Values beyond 1.0 either way are clamped, not wrapped, and the lower end is -32767, not
  // -32768.
  EXPECT_EQ(to_i16(2.0f), 32767);
  EXPECT_EQ(to_i16(-2.0f), -32767);
  EXPECT_EQ(to_i16(0.5f / 32767.0f), 1);  // half away from zero
  EXPECT_EQ(to_i16(-0.5f / 32767.0f), -1);
}

TEST(MicCapture, ChunksThenTheRemainderThenOneEmptyChunk) {
  Script s;
  std::vector<std::int16_t> samples(2500);
  // Each sample is its own index, so a chunk's first and last values show which part of the input
  // it holds.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i);
  s.blocks = {bytes_of(samples)};
  Collector got;
  ASSERT_TRUE(start_capture(host_of(s), got.sink()));
  // The script is one block, so a first chunk shows that it has reached the capture. Stopping
  // earlier could come before the samples.
  ASSERT_TRUE(got.wait_chunks(1));
  stop_capture();
  // The remainder and the end chunk come after the stop, so the list is complete only once the
  // sink is let go.
  ASSERT_TRUE(got.wait_released());
  const auto chunks = got.chunks();
  // 2500 samples are 1600 (3200 bytes), then 900 (1800 bytes), then the empty end chunk.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 3200u);
  EXPECT_EQ(chunks[1].size(), 1800u);
  EXPECT_TRUE(chunks[2].empty());
  EXPECT_EQ(samples_of(chunks[1]).front(), 1600);
  EXPECT_EQ(samples_of(chunks[1]).back(), 2499);
}

TEST(MicCapture, StereoOppositeChannelsGiveSilence) {
  Script s;
  s.config = {16000, 2, SampleFormat::f32};
  std::vector<float> frames;
  // 1600 frames fill one chunk exactly, so no remainder follows, only the end chunk: two in all.
  for (int i = 0; i < 1600; ++i) frames.insert(frames.end(), {1.0f, -1.0f});
  s.blocks = {bytes_of(frames)};
  Collector got;
  ASSERT_TRUE(start_capture(host_of(s), got.sink()));
  ASSERT_TRUE(got.wait_chunks(1));
  stop_capture();
  ASSERT_TRUE(got.wait_released());
  const auto chunks = got.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::vector<std::uint8_t>(3200, 0));
}

TEST(MicCapture, StartErrorsReachTheCaller) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> chain;
  };
  Script none;
  none.no_device = true;
  Script settings;
  settings.config_error = Error("device busy");
  Script i24;
  i24.config.format = SampleFormat::i24;
  Script start;
  start.start_error = Error("broken pipe");
  // A chain runs from the outer message to its cause; a failure the capture finds by itself has
  // one entry.
  const std::vector<Case> cases = {
      {"no device", none, {"no microphone"}},
      {"settings", settings, {"the microphone's settings", "device busy"}},
      {"24-bit", i24, {"samples as i24"}},
      {"start", start, {"the microphone did not start", "broken pipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collector got;
    auto r = start_capture(host_of(c.script), got.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_TRUE(got.wait_released());  // the thread ended and let go of the stream
    // A failed start sends nothing, not even the empty end chunk.
    EXPECT_TRUE(got.chunks().empty());
  }
}

TEST(MicCapture, StopWithoutCaptureAndTwiceIsHarmless) {
  stop_capture();
  stop_capture();
  Script s;
  Collector got;
  ASSERT_TRUE(start_capture(host_of(s), got.sink()));
  stop_capture();
  stop_capture();
  ASSERT_TRUE(got.wait_released());
  // The inner braces are one empty chunk: a capture without samples still sends its end, and the
  // second stop adds no other.
  EXPECT_EQ(got.chunks(), std::vector<std::vector<std::uint8_t>>{{}});
}

TEST(MicCapture, AClosedStreamEndsTheCaptureWithoutEndChunk) {
  Script s;
  // 16000 samples would make ten chunks; the sink takes two and refuses the third, which ends the
  // capture without a stop.
  s.blocks = {bytes_of(std::vector<std::int16_t>(16000, 7))};
  Collector got;
  ASSERT_TRUE(start_capture(host_of(s), got.sink(/*accept=*/2)));
  ASSERT_TRUE(got.wait_released());
  const auto chunks = got.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].size(), 3200u);
  // Stopping a capture that has already ended by itself must do no harm either.
  stop_capture();
}

TEST(MicCapture, ANewStartStopsTheOldOneWhichStillFlushes) {
  Script s;
  s.blocks = {bytes_of(std::vector<std::int16_t>(2000, 1))};
  Collector first, second;
  ASSERT_TRUE(start_capture(host_of(s), first.sink()));
  ASSERT_TRUE(first.wait_chunks(1));
  // There is no stop_capture for the first capture: this start alone must end it, and its 400
  // left-over samples still arrive as 800 bytes.
  ASSERT_TRUE(start_capture(host_of(s), second.sink()));
  ASSERT_TRUE(first.wait_released());
  const auto old = first.chunks();
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[1].size(), 800u);
  EXPECT_TRUE(old[2].empty());
  ASSERT_TRUE(second.wait_chunks(1));
  stop_capture();
  EXPECT_TRUE(second.wait_released());
}

// A 48 kHz device is resampled to 16 kHz; the result follows what sox
// makes of the same sound, once the resampler's delay is taken out.
TEST(MicCapture, ResampledSpeechMatchesSoxAfterTheDelay) {
  namespace fs = std::filesystem;
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0)
    GTEST_SKIP() << "espeak-ng or sox is missing";
  const fs::path dir = fs::temp_directory_path() / ("mic-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  // One recording is written twice as bare signed 16-bit mono samples: at 48 kHz to feed the
  // device and at 16 kHz as the reference.
  const std::string cmd = "espeak-ng -w " + d + "/speech.wav 'testing one two three' && " + "sox " +
                          d + "/speech.wav -r 48000 -c 1 -b 16 -e signed " + d +
                          "/in48.raw && sox " + d + "/speech.wav -r 16000 -c 1 -b 16 -e signed " +
                          d + "/ref16.raw";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto read_raw = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    return b;
  };
  const auto in48 = read_raw(dir / "in48.raw");
  const auto ref = samples_of(read_raw(dir / "ref16.raw"));
  fs::remove_all(dir);

  Script s;
  s.config = {48000, 1, SampleFormat::i16};
  for (std::size_t at = 0; at < in48.size(); at += 4096)
    s.blocks.emplace_back(in48.begin() + at, in48.begin() + std::min(in48.size(), at + 4096));
  // Silence after the speech pushes the resampler's tail out.
  for (int i = 0; i < 8; ++i) s.blocks.emplace_back(4096, 0);
  // The extra 1600 samples leave room for the delay. The division rounds down: a reference of
  // 20000 gives 21600 / 1600 = 13 chunks, or 20800 samples, still enough for the length check
  // below.
  const std::size_t want = ref.size() + 1600;
  Collector got;
  ASSERT_TRUE(start_capture(host_of(s), got.sink()));
  ASSERT_TRUE(got.wait_chunks(want / 1600));
  stop_capture();
  ASSERT_TRUE(got.wait_released());
  std::vector<std::int16_t> out;
  for (const auto& c : got.chunks()) {
    auto v = samples_of(c);
    out.insert(out.end(), v.begin(), v.end());
  }
  ASSERT_GE(out.size(), ref.size());

  // Normalised correlation of the reference with the output moved by lag samples: 1 for the same
  // shape at any loudness. Silence on either side gives 0 instead of a division by zero.
  auto corr_at = [&](std::size_t lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < ref.size() && i + lag < out.size(); ++i) {
      xy += double(ref[i]) * out[i + lag];
      xx += double(ref[i]) * ref[i];
      yy += double(out[i + lag]) * out[i + lag];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  double best = -1;
  std::size_t best_lag = 0;
  // Tries delays up to 1599 samples, just under 100 ms at 16 kHz. On a tie the shortest delay
  // stays.
  for (std::size_t lag = 0; lag < 1600; ++lag) {
    const double c = corr_at(lag);
    if (c > best) best = c, best_lag = lag;
  }
  EXPECT_GT(best, 0.95) << "delay " << best_lag << " samples";
  std::printf("correlation %.4f at a delay of %zu samples\n", best, best_lag);
  RecordProperty("resampler_delay_samples", static_cast<int>(best_lag));
}

// Independent of any resampling library: a 48 kHz tone comes out as the
// same tone at 16 kHz.
TEST(MicCapture, ResampledToneKeepsItsPitchAndLevel) {
  constexpr double kPi = 3.14159265358979323846;
  Script s;
  s.config = {48000, 1, SampleFormat::f32};
  // One second of tone makes about 16000 output samples, ten chunks; waiting for only eight leaves
  // room for the resampler's delay.
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 440.0 * i / 48000.0));
  s.blocks = {bytes_of(tone)};
  Collector got;
  ASSERT_TRUE(start_capture(host_of(s), got.sink()));
  ASSERT_TRUE(got.wait_chunks(8));
  stop_capture();
  ASSERT_TRUE(got.wait_released());
  std::vector<std::int16_t> out;
  for (const auto& c : got.chunks()) {
    auto v = samples_of(c);
    out.insert(out.end(), v.begin(), v.end());
  }
  ASSERT_GE(out.size(), 12800u);
  // Least-squares fit of a 440 Hz sine and cosine over the middle of the
  // output: the amplitude is the tone's and the residue is small.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, yy = 0;
  // Leaves out the first 1600 samples, where the resampler settles, and the last 1600 of the 12800
  // that are certain. The 9600 between are 0.6 s, or 264 whole cycles.
  for (std::size_t n = 1600; n < 11200; ++n) {
    const double a = std::sin(2 * kPi * 440.0 * n / 16000.0);
    const double b = std::cos(2 * kPi * 440.0 * n / 16000.0);
    const double y = out[n] / 32767.0;
    ss += a * a, cc += b * b, sc += a * b, ys += y * a, yc += y * b, yy += y * y;
  }
  // Solves the two normal equations for y = p * sine + q * cosine. The hypot of p and q is the
  // amplitude whatever the phase, so the delay need not be known.
  const double det = ss * cc - sc * sc;
  const double p = (ys * cc - yc * sc) / det, q = (yc * ss - ys * sc) / det;
  EXPECT_NEAR(std::hypot(p, q), 0.5, 0.01);
  // The energy the fit leaves over; a wrong pitch or distortion would raise it above a thousandth
  // of the whole.
  const double residue = yy - (p * ys + q * yc);
  EXPECT_LT(residue / yy, 1e-3);
}

}  // namespace
}  // namespace tamba::ffi::mic
