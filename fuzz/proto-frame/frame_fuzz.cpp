// Any byte stream, cut into chunks the input chooses, through the frame
// decoder: it never reads past what it holds, agrees with the byte-slice
// decode of each frame, and every decoded Envelope goes back out as the
// same frame bytes' value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tamba-proto/entry/entry.hpp"
#include "tamba-proto/frame/codec.hpp"

namespace p = tamba::proto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t(data[0] % 16) + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  p::ReadBuffer buffer(16);
  size_t fed = 0;
  while (fed < stream.size() || !buffer.empty()) {
    size_t take = std::min(chunk, stream.size() - fed);
    buffer.append(stream.subspan(fed, take));
    fed += take;
    for (;;) {
      size_t held = buffer.size();
      std::vector<uint8_t> front(buffer.data(), buffer.data() + held);
      auto r = p::envelope_frame_decode(buffer);
      if (!r) {
        if (r.error().to_string() == "frame too large") {
          check(buffer.size() == held);
          return 0;
        }
        // The failed frame is consumed; the slice decode fails alike.
        check(r.error().decode_error().has_value());
        size_t n = held - buffer.size() - 4;
        auto slice = p::decode_envelope_slice(std::span(front).subspan(4, n));
        check(!slice.ok() && slice.error() == *r.error().decode_error());
        continue;
      }
      if (!r->has_value()) {
        check(buffer.size() == held);
        break;
      }
      const auto& envelope = **r;
      size_t n = held - buffer.size() - 4;
      check(n ==
            (size_t(front[0]) << 24 | size_t(front[1]) << 16 | size_t(front[2]) << 8 | front[3]));
      auto slice = p::decode_envelope_slice(std::span(front).subspan(4, n));
      check(slice.ok() && *slice == envelope);

      std::vector<uint8_t> out;
      check(p::envelope_frame_encode(envelope, out).ok());
      check(out.size() == 4 + p::envelope_encoded_len(envelope));
      p::ReadBuffer back;
      back.append(out);
      auto again = p::envelope_frame_decode(back);
      check(again.ok() && again->has_value() && **again == envelope && back.empty());
    }
    if (fed == stream.size()) break;
  }
  return 0;
}
