// Arbitrary messages from a computer on a session's stream, mixed with the
// user's own steps (input, attach, control, size mode), into a session
// view. Checks the view's bookkeeping: inputs stay in
// increasing id order and counted, the output position never moves back
// except to a snapshot's, and the terminal keeps a sane size.
//
// Input: records of an op byte, then for a peer op (top bit set) a
// two-byte little-endian length and that many bytes of an encoded
// Envelope, for a local op one argument byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tamba-core/session/session_view/view.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace {

using namespace tamba::core;
namespace rt = tamba::core::rt;
namespace v1 = tamba::proto::v1;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_view(const session_view::SessionView& v) {
  check(v.unacked_count == v.pending_inputs.size());
  for (std::size_t i = 1; i < v.pending_inputs.size(); ++i) {
    check(v.pending_inputs[i - 1].first < v.pending_inputs[i].first);
  }
  if (v.terminal) {
    const auto [rows, cols] = tamba::term::term_size(*v.terminal);
    check(rows >= 1 && rows <= tamba::term::kRowsMax && cols >= 1 && cols <= tamba::term::kColsMax);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rt::SeededRandom random(1);
  session_view::SessionView v =
      session_view::session_view_new("DEV", "s1", 3, "Phone", 2, 24, 80, true, 1, random);
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t op = data[at++];
    if (op & 0x80) {
      if (size - at < 2) break;
      const std::size_t n = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
      at += 2;
      if (n > size - at) break;
      auto env = tamba::proto::decode_slice<v1::Envelope>(std::span(data + at, n));
      at += n;
      if (!env) continue;
      const std::uint64_t before = v.output_offset;
      const bool snapshot = env->body.snapshot() != nullptr;
      (void)session_view::session_handle_msg(v, *env);
      check(snapshot || v.output_offset >= before);
      check_view(v);
      continue;
    }
    if (at >= size) break;
    const std::uint8_t arg = data[at++];
    switch (op % 5) {
      case 0:
        (void)session_view::session_send_input(
            v, tamba::proto::Bytes(std::vector<std::uint8_t>(arg % 8, arg)));
        break;
      case 1:
        (void)session_view::session_attach_msg(v);
        break;
      case 2:
        (void)session_view::session_resize_msgs(v, arg & 1, arg & 2);
        break;
      case 3:
        (void)session_view::session_size_mode_set(v, arg % 3);
        break;
      default:
        (void)session_view::session_subscribe_msg(v, arg & 1);
        break;
    }
    check_view(v);
  }
  return 0;
}
