#include "tamba-proto/entry/voice.hpp"

#include <span>

#include "tamba-proto/entry/entry.hpp"

namespace tamba::proto {

Result<std::vector<v1::VoiceEvent>> take_voice_events(std::vector<uint8_t>& buffer) {
  std::vector<v1::VoiceEvent> events;
  size_t at = 0;
  bool too_large = false;
  while (buffer.size() - at >= 4) {
    const uint8_t* p = buffer.data() + at;
    size_t len = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;
    if (len > kMaxVoiceFrameLen) {
      too_large = true;
      break;
    }
    if (buffer.size() - at - 4 < len) break;
    auto event = decode_voice_event(std::span<const uint8_t>(p + 4, len));
    if (event) events.push_back(std::move(event).value());
    at += 4 + len;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  // Frames before the bad length are taken first; the next call fails with
  // the buffer untouched.
  if (too_large && at == 0) return Error("voice event frame too large");
  return events;
}

}  // namespace tamba::proto
