// Any input as a tamba.v1 Envelope: both entry families agree, bytes fields
// of the frame family are views of the frame, and an accepted input
// re-encodes to exactly encoded_len bytes that decode to an equal value and
// re-encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tp = tamba::proto;
using tamba::proto::v1::Envelope;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Map pairs may be written in another order; sizes still agree.
bool order_free(const Envelope& e) {
  const auto* s = e.body.settings();
  return !s || s->values.size() < 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  tp::Bytes frame = tp::Bytes::copy(data, size);
  auto slice = tp::decode_slice<Envelope>(input);
  auto viewed = tp::decode<Envelope>(frame);
  check(slice.ok() == viewed.ok());
  if (!slice.ok()) {
    check(slice.error() == viewed.error());
    check(!slice.error().to_string().empty());
    return 0;
  }
  check(*slice == *viewed);
  if (const auto* out = viewed->body.output(); out && !out->data.empty()) {
    check(out->data.owner() == frame.owner());
    check(out->data.data() >= frame.data() && out->data.end() <= frame.end());
    check(slice->body.output()->data.owner() != frame.owner());
  }
  std::vector<uint8_t> once = tp::encode(*slice);
  check(once.size() == encoded_len(*slice));
  auto again = tp::decode<Envelope>(tp::Bytes(std::vector<uint8_t>(once)));
  check(again.ok());
  check(*again == *slice);
  std::vector<uint8_t> twice = tp::encode(*again);
  check(twice.size() == once.size());
  if (order_free(*slice)) check(twice == once);
  return 0;
}
