// Sample-rate conversion of the mono float capture to 16,000 Hz. It is fed
// in fixed chunks of 1,024 input frames, the size the capture loop waits
// for before each round; libsoxr does the work.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "tamba-base/error.hpp"

namespace tamba::ffi::mic {

class Resampler {
 public:
  static constexpr std::size_t kChunk = 1024;

  static Result<std::unique_ptr<Resampler>> create(double from_rate, double to_rate);
  ~Resampler();

  // Input frames the next call takes.
  std::size_t input_frames_next() const noexcept { return kChunk; }
  // Takes exactly input_frames_next() frames; appends what comes out.
  Result<void> process(std::span<const float> in, std::vector<float>& out);

 private:
  Resampler(void* soxr, double ratio) : soxr_(soxr), ratio_(ratio) {}
  void* soxr_;
  double ratio_;
};

}  // namespace tamba::ffi::mic
