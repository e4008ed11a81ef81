// The small audio-input layer the microphone capture stands on: a default
// input device, its default configuration and a running input stream whose
// callback receives interleaved samples in the device's own format. ALSA is
// the one real backend; tests put a scripted device in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tamba-base/error.hpp"

namespace tamba::ffi::mic {

enum class SampleFormat { i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64 };

// The format's short name as errors show it ("i24", "f32", ...).
const char* format_name(SampleFormat f) noexcept;
// Bytes of one sample as delivered to the callback.
std::size_t format_bytes(SampleFormat f) noexcept;

struct InputConfig {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  SampleFormat format = SampleFormat::i16;
};

// Receives one block: `samples` interleaved samples of the stream's format
// (a whole number of frames, except perhaps the last). Runs on the audio
// layer's own thread and must not block.
using BlockFn = std::function<void(const void* data, std::size_t samples)>;

// A running input stream; letting go of it stops the callbacks and
// releases the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<InputConfig> default_config() = 0;
  virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config,
                                                            BlockFn on_block) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Nothing when the host has no default input device.
  virtual std::unique_ptr<InputDevice> default_input() = 0;
};

// The ALSA host: the "default" capture device.
std::unique_ptr<AudioHost> alsa_host();

}  // namespace tamba::ffi::mic
