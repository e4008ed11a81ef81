/*
 * Wraps a one-channel float libsoxr stream that keeps its filter state between calls, so
 * successive process calls must pass consecutive audio. create validates the rates and hands the
 * soxr handle to the object, whose destructor frees it.
 */
#include "tamba-ffi/mic/resampler.hpp"

#include <soxr.h>

#include <cmath>

namespace tamba::ffi::mic {

Result<std::unique_ptr<Resampler>> Resampler::create(double from_rate, double to_rate) {
  // Written as a negated comparison so that NaN is rejected too.
  if (!(from_rate > 0) || !(to_rate > 0)) return Error("invalid sample rate");
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(from_rate, to_rate, 1, &err, &io, &quality, nullptr);
  if (err != nullptr) return Error(err);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Resampler>(new Resampler(s, to_rate / from_rate));
}

Resampler::~Resampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

Result<void> Resampler::process(std::span<const float> in, std::vector<float>& out) {
  // soxr buffers inside; keep offering room until it has taken every frame.
  const float* next = in.data();
  std::size_t left = in.size();
  do {
    // Estimated output plus slack: 48,000 to 16,000 Hz with 1,024 frames gives 342 + 256 = 598.
    const std::size_t room = static_cast<std::size_t>(std::ceil(left * ratio_)) + 256;
    const std::size_t before = out.size();
    out.resize(before + room);
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t err = soxr_process(static_cast<soxr_t>(soxr_), next, left, &used,
                                    out.data() + before, room, &made);
    // Trims the unused room, or all of it on an error.
    out.resize(before + (err == nullptr ? made : 0));
    if (err != nullptr) return Error(err);
    next += used;
    left -= used;
    // Without progress on either side the loop would never end.
    if (used == 0 && made == 0) break;
  } while (left > 0);
  return {};
}

}  // namespace tamba::ffi::mic
