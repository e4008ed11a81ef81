// Decode-and-encode of one message type, for the round-trip tool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-proto/schema/tamba.wire.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::proto::schema_test {

struct Outcome {
  bool ok = false;
  std::vector<uint8_t> bytes;  // the re-encoding when ok
  std::string text;            // the error text, or what disagreed
};

// Decodes `input` through both entry families, checks that they agree, and
// encodes the value again.
template <class M>
Outcome roundtrip(std::span<const uint8_t> input) {
  Outcome out;
  auto frame = decode<M>(Bytes::copy(input));
  auto slice = decode_slice<M>(input);
  if (frame.ok() != slice.ok()) {
    out.text = "frame and slice decoders disagree on success";
    return out;
  }
  if (!frame) {
    out.text = frame.error().to_string();
    if (out.text != slice.error().to_string()) out.text = "frame and slice errors differ";
    return out;
  }
  if (!(*frame == *slice)) {
    out.text = "frame and slice decoders disagree on the value";
    return out;
  }
  out.bytes = encode(*frame);
  if (out.bytes.size() != encoded_len(*frame)) {
    out.text = "encoded_len disagrees with the bytes written";
    return out;
  }
  out.ok = true;
  return out;
}

struct Entry {
  std::string_view name;  // full name, e.g. "tamba.v1.AgentUsage.Limit"
  Outcome (*run)(std::span<const uint8_t>);
};

const std::vector<Entry>& all_messages();

}  // namespace tamba::proto::schema_test
