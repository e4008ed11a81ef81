// Microphone capture: one capture at a time on an operating-system thread
// named "mic", posting 16 kHz mono 16-bit chunks of 1,600 samples, then
// the shorter remainder, then one empty chunk that marks the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-ffi/mic/audio_input.hpp"

namespace tamba::ffi::mic {

inline constexpr std::size_t kChunkSamples = 1600;
inline constexpr std::uint32_t kOutputRate = 16000;

// Posts one chunk of little-endian 16-bit samples; false once the user
// interface has closed its stream. Let go of when the capture ends.
using ChunkSink = std::function<bool(std::vector<std::uint8_t>)>;
using HostFactory = std::function<std::unique_ptr<AudioHost>()>;

// Stops a running capture first; returns once the new one runs, or with
// its start error.
Result<void> start_capture(HostFactory host, ChunkSink sink);

// Asks the running capture to end; does not wait. Harmless when none runs.
void stop_capture() noexcept;

}  // namespace tamba::ffi::mic
