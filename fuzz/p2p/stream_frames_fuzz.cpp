// A peer's stream bytes cut at arbitrary places: the frames handed out,
// each with its length prefix, are exactly the bytes fed in, in order, and
// none is above the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tamba-core/net/p2p/stream_frames.hpp"
#include "tamba-core/net/secure/frames.hpp"

using namespace tamba::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the cut length; the rest is the stream.
  const std::size_t cut = std::size_t{data[0]} % 37 + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  p2p::FrameSplitter split;
  std::vector<std::uint8_t> out;
  bool failed = false;
  for (std::size_t at = 0; at < stream.size() && !failed; at += cut) {
    split.feed(stream.subspan(at, std::min(cut, stream.size() - at)));
    for (;;) {
      auto f = split.next();
      if (!f) {
        failed = true;
        break;
      }
      if (!*f) break;
      const auto len = (*f)->size();
      if (len > secure::kStreamFrameLimit) __builtin_trap();
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
      out.insert(out.end(), (*f)->begin(), (*f)->end());
    }
  }
  // Nothing handed out leaves `out` without storage: memcmp takes no null.
  if (out.size() > stream.size() ||
      (!out.empty() && std::memcmp(out.data(), stream.data(), out.size()) != 0))
    __builtin_trap();
  if (!failed && split.empty() != (out.size() == stream.size())) __builtin_trap();
  return 0;
}
