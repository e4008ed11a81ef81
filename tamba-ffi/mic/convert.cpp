/*
 * Turns raw device samples into mono floats and floats into 16-bit integers. mix_to_mono steps
 * through the data by format_bytes, decodes with sample_at and averages each frame; to_i16 makes
 * the output value later. format_usable and sample_at must list the same formats, because a format
 * accepted but not decoded would come out as silence.
 */
#include "tamba-ffi/mic/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tamba::ffi::mic {
namespace {

// Copies the bytes out, since p may not be aligned for T.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float sample_at(SampleFormat f, const std::uint8_t* p) {
  switch (f) {
    case SampleFormat::i16:
      return static_cast<float>(load<std::int16_t>(p)) / 32768.0f;
    case SampleFormat::i32:
      return static_cast<float>(static_cast<double>(load<std::int32_t>(p)) / 2147483648.0);
    case SampleFormat::u8:
      // Unsigned formats have their midpoint at half range: 0 gives -1, 128 gives 0 and 255 gives
      // about 0.992.
      return (static_cast<float>(load<std::uint8_t>(p)) - 128.0f) / 128.0f;
    case SampleFormat::u16:
      return (static_cast<float>(load<std::uint16_t>(p)) - 32768.0f) / 32768.0f;
    case SampleFormat::f32:
      return load<float>(p);
    case SampleFormat::f64:
      return static_cast<float>(load<double>(p));
    default:
      return 0.0f;
  }
}

}  // namespace

bool format_usable(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::i16:
    case SampleFormat::i32:
    case SampleFormat::u8:
    case SampleFormat::u16:
    case SampleFormat::f32:
    case SampleFormat::f64:
      return true;
    default:
      return false;
  }
}

void mix_to_mono(SampleFormat f, std::size_t channels, const void* data, std::size_t samples,
                 std::vector<float>& out) {
  channels = std::max<std::size_t>(channels, 1);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t width = format_bytes(f);
  for (std::size_t first = 0; first < samples; first += channels) {
    // With 5 samples in 2 channels the third frame has one sample and is divided by 1, not 2.
    const std::size_t n = std::min(channels, samples - first);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += sample_at(f, bytes + (first + i) * width);
    out.push_back(sum / static_cast<float>(n));
  }
}

std::int16_t to_i16(float x) noexcept {
  // std::clamp would pass NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(x)) x = 0.0f;
  x = std::clamp(x, -1.0f, 1.0f);
  const float scaled = std::round(x * 32767.0f);  // std::round rounds half away from zero
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace tamba::ffi::mic
