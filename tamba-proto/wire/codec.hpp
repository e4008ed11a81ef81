// Entry points over any generated message type. Two families share one
// reader: frames (bytes fields are views of the frame) and byte slices
// (everything copied out of the input).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-proto/wire/wire.hpp"

namespace tamba::proto {

namespace wire {

template <class M>
Result<M, WireDecodeError> decode_with(Reader& r, uint32_t budget) {
  M m{};
  if (!read_message(r, m, budget)) return std::move(*r.error);
  return m;
}

}  // namespace wire

// Decodes one whole message from a received frame; bytes fields share it.
template <class M>
Result<M, WireDecodeError> decode(Bytes frame, uint32_t budget = wire::kRecursionLimit) {
  wire::Reader r{frame.data(), frame.data() + frame.size(), &frame.owner()};
  return wire::decode_with<M>(r, budget);
}

// Decodes one whole message from borrowed bytes; the result owns copies.
template <class M>
Result<M, WireDecodeError> decode_slice(std::span<const uint8_t> input,
                                        uint32_t budget = wire::kRecursionLimit) {
  wire::Reader r{input.data(), input.data() + input.size()};
  return wire::decode_with<M>(r, budget);
}

// Appends the message's fields to `out`; exactly encoded_len(m) bytes.
template <class M>
void encode_append(const M& m, std::vector<uint8_t>& out) {
  wire::Sizes sizes{wire::Sizes::Record{}};
  size_t n = encoded_len(m, sizes);
  size_t at = out.size();
  out.resize(at + n);
  write_fields(m, out.data() + at, sizes);
}

// A new vector of exactly the message's encoded size.
template <class M>
std::vector<uint8_t> encode(const M& m) {
  std::vector<uint8_t> out;
  encode_append(m, out);
  return out;
}

}  // namespace tamba::proto
