// Envelopes the link tests send: a keystroke and a reply of a given size.
#pragma once

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::testing {

inline tamba::proto::v1::Envelope reply(std::size_t payload) {
  tamba::proto::v1::Envelope e;
  tamba::proto::v1::Reply r;
  r.id = payload;
  r.payload = tamba::proto::Bytes(std::vector<std::uint8_t>(payload, 0x42));
  e.body.set_reply(std::move(r));
  return e;
}

inline tamba::proto::v1::Envelope keystroke() {
  tamba::proto::v1::Envelope e;
  tamba::proto::v1::Input in;
  in.data = tamba::proto::Bytes::copy(std::string_view("k"));
  e.body.set_input(std::move(in));
  return e;
}

}  // namespace tamba::testing
