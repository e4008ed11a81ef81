// The strict reading rules shared by every JSON record: object and array
// forms, declared keys given twice, required members, the int64 rule, and
// error texts that name the key, the record and its length.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-core/service/service_records/json_tree.hpp"

namespace tamba::core::service_records::json_read {

// Where the document came from: a text can hold a key twice, and extra
// array elements are characters left over.
enum class Source : std::uint8_t { value, text };

using Failure = std::optional<std::string>;  // nothing on success

struct Member {
  std::string_view key;
  bool required;
};

// "invalid type: <what the node is>, expected <expected>".
std::string invalid_type(const JsonNode& node, std::string_view expected);

Failure read_string(const JsonNode& node, std::string& out);
Failure read_bool(const JsonNode& node, bool& out);
Failure read_int64(const JsonNode& node, std::int64_t& out);
Failure read_int32(const JsonNode& node, std::int32_t& out);

// Reads the members of a record in object or array form. `read` is called
// with a member's index for every member present.
Failure read_record(const JsonNode& node, Source source, std::string_view type_text,
                    std::string_view length_text, std::span<const Member> members,
                    const std::function<Failure(std::size_t, const JsonNode&)>& read);

template <class T, class F>
Failure read_list(const JsonNode& node, std::vector<T>& out, F&& element) {
  if (node.kind != JsonNode::Kind::array) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    T value{};
    if (auto failure = element(item, value)) return failure;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

}  // namespace tamba::core::service_records::json_read
