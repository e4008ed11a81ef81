// The microphone operations of the call bridge.
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/mic/capture.hpp"

namespace tamba::ffi::mic {
namespace {

namespace ops = bridge::ops;

const bridge::BodyRegistration<ops::mic_start> start{[](bridge::StreamSink sink) -> Result<void> {
  return start_capture(alsa_host,
                       [sink](std::vector<std::uint8_t> chunk) mutable { return sink.add(chunk); });
}};

const bridge::BodyRegistration<ops::mic_stop> stop{[] { stop_capture(); }};

}  // namespace
}  // namespace tamba::ffi::mic
