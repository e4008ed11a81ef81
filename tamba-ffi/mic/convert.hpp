// Sample conversions of the capture: any device format to float, frames
// mixed down to one channel, float to the 16-bit samples the user
// interface receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tamba-ffi/mic/audio_input.hpp"

namespace tamba::ffi::mic {

// Whether the capture converts this format.
bool format_usable(SampleFormat f) noexcept;

// Appends one float per frame of `channels` interleaved samples (the mean
// of the frame; a short last frame counts too). `f` must be usable.
void mix_to_mono(SampleFormat f, std::size_t channels, const void* data, std::size_t samples,
                 std::vector<float>& out);

// Clamps to -1..1, scales by 32,767 and rounds half away from zero.
std::int16_t to_i16(float x) noexcept;

}  // namespace tamba::ffi::mic
