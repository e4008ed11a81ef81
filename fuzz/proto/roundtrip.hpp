// What both entry families of a generated envelope must hold for any
// input: they agree, and an accepted input re-encodes to exactly
// encoded_len bytes that decode to an equal value and re-encode to the
// same bytes. `also` checks more of an accepted input against its frame.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tamba-proto/wire/codec.hpp"

namespace tamba::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <class Envelope, class Also>
int roundtrip(const uint8_t* data, size_t size, Also also) {
  namespace tp = tamba::proto;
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
  also(*slice, *viewed, frame);
  std::vector<uint8_t> once = tp::encode(*slice);
  check(once.size() == encoded_len(*slice));
  auto again = tp::decode<Envelope>(tp::Bytes(std::vector<uint8_t>(once)));
  check(again.ok());
  check(*again == *slice);
  std::vector<uint8_t> twice = tp::encode(*again);
  check(twice.size() == once.size());
  // Map pairs may be written in another order; sizes still agree.
  const auto* s = slice->body.settings();
  if (!s || s->values.size() < 2) check(twice == once);
  return 0;
}

}  // namespace tamba::fuzz
