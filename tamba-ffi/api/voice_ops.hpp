// The pure parts of the voice model and host operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-ffi/api/remote_env.hpp"

namespace tamba::ffi {

// "download" 1, "cancel" 2, "remove" 3, "choose" 4, "keep_loaded" 5, exact
// text only; anything else 0.
std::int32_t voice_model_action(std::string_view action) noexcept;

// The computers that may recognise speech (linked, online, advertising
// "voice"), in the order their probes are taken: the current computer, not
// switched off, the preferred order, the path, the latency (0 last).
std::vector<VoiceCandidate> voice_host_order(std::vector<VoiceCandidate> all,
                                             std::string_view current,
                                             const std::vector<std::string>& preferred);

}  // namespace tamba::ffi
