// The failure of every decode: a kind with its value and the path of
// (message, field) names it travelled through, innermost first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamba::proto {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

class WireDecodeError {
 public:
  enum class Kind : uint8_t {
    InvalidVarint,
    RecursionLimit,
    InvalidWireTypeValue,  // value: the wire type number (6 or 7)
    InvalidKey,            // value: the key read
    InvalidTag,
    WireTypeMismatch,  // actual and expected wire types
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroup,
    InvalidString,
  };

  struct Context {
    std::string_view message;
    std::string_view field;
    bool operator==(const Context&) const = default;
  };

  explicit WireDecodeError(Kind kind, uint64_t value = 0) : kind_(kind), value_(value) {}
  static WireDecodeError mismatch(WireType actual, WireType expected) {
    WireDecodeError e(Kind::WireTypeMismatch);
    e.actual_ = actual;
    e.expected_ = expected;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  uint64_t value() const noexcept { return value_; }
  WireType actual() const noexcept { return actual_; }
  WireType expected() const noexcept { return expected_; }
  const std::vector<Context>& context() const noexcept { return context_; }

  // Names must be static texts (the generated code passes literals).
  void push_context(std::string_view message, std::string_view field) {
    context_.push_back({message, field});
  }

  // The kind's text alone, e.g. "invalid varint".
  std::string description() const;
  // "failed to decode Protobuf message: Msg.field: ...: <description>".
  std::string to_string() const;

  bool operator==(const WireDecodeError&) const = default;

 private:
  Kind kind_;
  uint64_t value_ = 0;
  WireType actual_ = WireType::Varint;
  WireType expected_ = WireType::Varint;
  std::vector<Context> context_;
};

}  // namespace tamba::proto
