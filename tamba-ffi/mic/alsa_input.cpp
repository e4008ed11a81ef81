// ALSA backend of the audio-input layer.
//
// ALSA has no "default configuration" of its own, so one fixed rule picks
// it: 16,000 Hz when the device takes it (no resampling then), else the
// rate nearest 48,000 Hz; one channel when possible, else the fewest; the
// first format of {i16, i32, f32, u16, u8, f64} the device takes. A device
// that takes none of them reports the first format it does take, so that
// the capture can refuse it by name.
#include <alsa/asoundlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tamba-ffi/mic/audio_input.hpp"

namespace tamba::ffi::mic {
namespace {

struct PcmClose {
  void operator()(snd_pcm_t* p) const noexcept { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

struct ParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};
using Params = std::unique_ptr<snd_pcm_hw_params_t, ParamsFree>;

Error alsa_error(int code) { return Error(snd_strerror(code)); }

Result<Params> any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0) return alsa_error(rc);
  Params params(raw);
  if (int rc = snd_pcm_hw_params_any(pcm, raw); rc < 0) return alsa_error(rc);
  return params;
}

struct FormatPair {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};

// Preferred first; the rest only name a refused format.
constexpr FormatPair kUsable[] = {
    {SampleFormat::i16, SND_PCM_FORMAT_S16},   {SampleFormat::i32, SND_PCM_FORMAT_S32},
    {SampleFormat::f32, SND_PCM_FORMAT_FLOAT}, {SampleFormat::u16, SND_PCM_FORMAT_U16},
    {SampleFormat::u8, SND_PCM_FORMAT_U8},     {SampleFormat::f64, SND_PCM_FORMAT_FLOAT64},
};
constexpr FormatPair kOthers[] = {
    {SampleFormat::i8, SND_PCM_FORMAT_S8},
    {SampleFormat::i24, SND_PCM_FORMAT_S24},
    {SampleFormat::u24, SND_PCM_FORMAT_U24},
    {SampleFormat::u32, SND_PCM_FORMAT_U32},
};

snd_pcm_format_t to_alsa(SampleFormat f) {
  for (const auto& p : kUsable)
    if (p.ours == f) return p.alsa;
  for (const auto& p : kOthers)
    if (p.ours == f) return p.alsa;
  return SND_PCM_FORMAT_UNKNOWN;
}

class AlsaStream final : public InputStream {
 public:
  AlsaStream(Pcm pcm, InputConfig config, BlockFn on_block)
      : pcm_(std::move(pcm)), config_(config), on_block_(std::move(on_block)) {}
  ~AlsaStream() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    snd_pcm_drop(pcm_.get());
  }

  Result<void> start() override {
    if (int rc = snd_pcm_start(pcm_.get()); rc < 0) return alsa_error(rc);
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

 private:
  // Reads period-sized blocks until stopped; waits in short slices so that
  // dropping the stream never hangs on a silent device.
  void read_loop() {
    constexpr snd_pcm_uframes_t kFrames = 1024;
    std::vector<std::uint8_t> block(kFrames * config_.channels * format_bytes(config_.format));
    while (!stop_) {
      const int ready = snd_pcm_wait(pcm_.get(), 50);
      if (stop_) break;
      if (ready < 0) {
        if (snd_pcm_recover(pcm_.get(), ready, 1) < 0) break;
        snd_pcm_start(pcm_.get());
        continue;
      }
      if (ready == 0) continue;
      const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), block.data(), kFrames);
      if (got == -EAGAIN) continue;
      if (got < 0) {
        if (snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) < 0) break;
        snd_pcm_start(pcm_.get());
        continue;
      }
      if (got > 0) on_block_(block.data(), static_cast<std::size_t>(got) * config_.channels);
    }
  }

  Pcm pcm_;
  InputConfig config_;
  BlockFn on_block_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class AlsaDevice final : public InputDevice {
 public:
  explicit AlsaDevice(Pcm pcm) : pcm_(std::move(pcm)) {}

  Result<InputConfig> default_config() override {
    auto params = any_params(pcm_.get());
    if (!params) return std::move(params).error();
    snd_pcm_hw_params_t* p = params->get();
    InputConfig config;
    std::optional<SampleFormat> format;
    for (const auto& f : kUsable) {
      if (snd_pcm_hw_params_test_format(pcm_.get(), p, f.alsa) == 0) {
        format = f.ours;
        break;
      }
    }
    for (const auto& f : kOthers) {
      if (format) break;
      if (snd_pcm_hw_params_test_format(pcm_.get(), p, f.alsa) == 0) format = f.ours;
    }
    if (!format) return Error("no sample format the capture knows");
    config.format = *format;

    unsigned channels = 1;
    if (snd_pcm_hw_params_test_channels(pcm_.get(), p, 1) != 0) {
      if (int rc = snd_pcm_hw_params_get_channels_min(p, &channels); rc < 0) return alsa_error(rc);
    }
    config.channels = channels;

    unsigned rate = 16000;
    if (snd_pcm_hw_params_test_rate(pcm_.get(), p, rate, 0) != 0) {
      rate = 48000;
      int dir = 0;
      if (int rc = snd_pcm_hw_params_set_rate_near(pcm_.get(), p, &rate, &dir); rc < 0)
        return alsa_error(rc);
    }
    config.rate = rate;
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config,
                                                    BlockFn on_block) override {
    if (!pcm_) return Error("the device is already in use by a stream");
    auto params = any_params(pcm_.get());
    if (!params) return std::move(params).error();
    snd_pcm_t* pcm = pcm_.get();
    snd_pcm_hw_params_t* p = params->get();
    int rc = snd_pcm_hw_params_set_access(pcm, p, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, p, to_alsa(config.format));
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, p, config.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm, p, config.rate, 0);
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, p);
    if (rc >= 0) rc = snd_pcm_nonblock(pcm, 1);
    if (rc >= 0) rc = snd_pcm_prepare(pcm);
    if (rc < 0) return alsa_error(rc);
    return std::unique_ptr<InputStream>(
        std::make_unique<AlsaStream>(std::move(pcm_), config, std::move(on_block)));
  }

 private:
  Pcm pcm_;
};

class AlsaHost final : public AudioHost {
 public:
  std::unique_ptr<InputDevice> default_input() override {
    snd_pcm_t* raw = nullptr;
    if (snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, 0) < 0) return nullptr;
    return std::make_unique<AlsaDevice>(Pcm(raw));
  }
};

}  // namespace

std::unique_ptr<AudioHost> alsa_host() { return std::make_unique<AlsaHost>(); }

}  // namespace tamba::ffi::mic
