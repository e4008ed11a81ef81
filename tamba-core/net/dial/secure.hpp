// The step every dial ends with: the link handshake over a fresh transport,
// then the computer's verdict within a fixed 5 seconds.
#pragma once

#include <memory>

#include "tamba-core/net/dial/outcome.hpp"
#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core::dial {

inline constexpr auto kVerdictLimit = std::chrono::seconds(5);

rt::Task<DialOutcome> dial_secure(std::unique_ptr<secure::FrameTransport> transport,
                                  DialTarget target, secure::HandshakePayload greeting,
                                  rt::Clock& clock = rt::system_clock());

// The verdict alone, over a channel whose handshake just ended.
rt::Task<DialOutcome> await_verdict(secure::HandshakeOutcome link, const DialTarget& target,
                                    rt::Clock& clock);

std::string no_answer_text();
std::string closed_text();
std::string unpaired_text(std::string_view name);
std::string paused_text(std::string_view name);

}  // namespace tamba::core::dial
