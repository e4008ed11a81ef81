// Any input as the test schema's envelope: both entry families agree and
// an accepted input re-encodes to the same bytes.
#include "fuzz/proto/roundtrip.hpp"
#include "tests/proto-wire/test.wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tamba::fuzz::roundtrip<tamba::proto::wiretest::Envelope>(
      data, size, [](const auto&, const auto&, const auto&) {});
}
