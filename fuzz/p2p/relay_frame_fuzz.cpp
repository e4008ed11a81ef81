// Relay messages and discovery datagrams as a relay or a stranger may send
// them: parsing never reads out of bounds, and candidates written back out
// parse to the same addresses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tamba-core/net/p2p/quic/relay.hpp"

using namespace tamba::core::p2p::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto f = relay_frame_parse(in)) {
    if (f->kind == RelayKind::candidates) {
      auto again = relay_frame_parse(relay_candidates_frame(f->peer, f->answer_wanted, f->addrs));
      if (!again || again->addrs != f->addrs || again->peer != f->peer) __builtin_trap();
    }
    if (f->kind == RelayKind::datagram) {
      const auto frame = relay_datagram_frame(f->peer, f->body);  // the body points into it
      auto again = relay_frame_parse(frame);
      if (!again ||
          !std::equal(again->body.begin(), again->body.end(), f->body.begin(), f->body.end()))
        __builtin_trap();
    }
  }
  (void)is_probe(in);
  (void)probe_reply_addr(in);
  return 0;
}
