/*
 * Maps a SampleFormat to a short label and to the number of bytes one sample fills. The label ends
 * up in the error text when the capture refuses a device's format, and the byte count is the
 * stride with which mix_to_mono walks raw interleaved data.
 */
#include "tamba-ffi/mic/audio_input.hpp"

namespace tamba::ffi::mic {

const char* format_name(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::i8:
      return "i8";
    case SampleFormat::i16:
      return "i16";
    case SampleFormat::i24:
      return "i24";
    case SampleFormat::i32:
      return "i32";
    case SampleFormat::i64:
      return "i64";
    case SampleFormat::u8:
      return "u8";
    case SampleFormat::u16:
      return "u16";
    case SampleFormat::u24:
      return "u24";
    case SampleFormat::u32:
      return "u32";
    case SampleFormat::u64:
      return "u64";
    case SampleFormat::f32:
      return "f32";
    case SampleFormat::f64:
      return "f64";
  }
  // Reached when f holds a value outside the enumerators, since each of those returns above.
  return "unknown";
}

std::size_t format_bytes(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::i8:
    case SampleFormat::u8:
      return 1;
    case SampleFormat::i16:
    case SampleFormat::u16:
      return 2;
    // The 24-bit formats share the 4-byte answer, so 100 such samples span 400 bytes, not 300.
    case SampleFormat::i24:
    case SampleFormat::u24:  // ALSA keeps 24 bits in 4 bytes
    case SampleFormat::i32:
    case SampleFormat::u32:
    case SampleFormat::f32:
      return 4;
    case SampleFormat::i64:
    case SampleFormat::u64:
    case SampleFormat::f64:
      return 8;
  }
  return 1;
}

}  // namespace tamba::ffi::mic
