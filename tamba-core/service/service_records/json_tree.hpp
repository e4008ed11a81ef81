// A parsed JSON document that keeps every object member in document order,
// repeated keys included, so that record readers can refuse a declared key
// given twice in a text. Built from text or from a Boost.JSON value (which
// holds each key once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tamba-base/error.hpp"

namespace tamba::core::service_records {

struct JsonNode {
  enum class Kind : std::uint8_t { null, boolean, int64, uint64, real, string, array, object };
  Kind kind = Kind::null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;                  // string value
  std::vector<std::string> keys;  // object member keys, document order
  std::vector<JsonNode> items;    // array elements or object member values
};

// Nesting deeper than this is refused.
inline constexpr std::size_t kJsonMaxDepth = 64;

// Whitespace may surround the value; nothing else may follow it.
tamba::Result<JsonNode> json_tree_parse(std::string_view text);
JsonNode json_tree_from_value(const boost::json::value& value);

}  // namespace tamba::core::service_records
