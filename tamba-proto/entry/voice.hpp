// The voice recognition stream: frames of a 4-byte little-endian length
// and one encoded VoiceEvent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::proto {

// Far above any event's few texts; a longer length means a broken stream,
// and waiting for it would buffer without bound.
inline constexpr size_t kMaxVoiceFrameLen = 1 << 20;

// Takes every whole frame off the front of `buffer` and returns the events
// that decode; a frame that does not decode is dropped. An incomplete frame
// stays in the buffer. A length above kMaxVoiceFrameLen fails with "voice
// event frame too large", consuming nothing, once the frames before it have
// been taken; it stays at the buffer's front, so the stream cannot go on.
Result<std::vector<v1::VoiceEvent>> take_voice_events(std::vector<uint8_t>& buffer);

}  // namespace tamba::proto
