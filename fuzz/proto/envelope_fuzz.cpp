// Any input as a tamba.v1 Envelope: both entry families agree, bytes fields
// of the frame family are views of the frame, and an accepted input
// re-encodes to the same bytes.
#include "fuzz/proto/roundtrip.hpp"
#include "tamba-proto/schema/tamba.wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tamba::fuzz::check;
  using tamba::proto::v1::Envelope;
  return tamba::fuzz::roundtrip<Envelope>(
      data, size,
      [](const Envelope& slice, const Envelope& viewed, const tamba::proto::Bytes& frame) {
        if (const auto* out = viewed.body.output(); out && !out->data.empty()) {
          check(out->data.owner() == frame.owner());
          check(out->data.data() >= frame.data() && out->data.end() <= frame.end());
          check(slice.body.output()->data.owner() != frame.owner());
        }
      });
}
