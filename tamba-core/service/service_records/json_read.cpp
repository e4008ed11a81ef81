#include "tamba-core/service/service_records/json_read.hpp"

#include <limits>

namespace tamba::core::service_records::json_read {
namespace {

using Kind = JsonNode::Kind;

std::string unexpected(const JsonNode& node) {
  switch (node.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return node.b ? "boolean `true`" : "boolean `false`";
    case Kind::int64:
      return "integer `" + std::to_string(node.i) + "`";
    case Kind::uint64:
      return "integer `" + std::to_string(node.u) + "`";
    case Kind::real:
      return "floating point `" + std::to_string(node.d) + "`";
    case Kind::string:
      return "string \"" + node.s + "\"";
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

std::string invalid_type(const JsonNode& node, std::string_view expected) {
  return "invalid type: " + unexpected(node) + ", expected " + std::string(expected);
}

Failure read_string(const JsonNode& node, std::string& out) {
  if (node.kind != Kind::string) return invalid_type(node, "a string");
  out = node.s;
  return std::nullopt;
}

Failure read_bool(const JsonNode& node, bool& out) {
  if (node.kind != Kind::boolean) return invalid_type(node, "a boolean");
  out = node.b;
  return std::nullopt;
}

Failure read_int64(const JsonNode& node, std::int64_t& out) {
  if (node.kind == Kind::int64) {
    out = node.i;
    return std::nullopt;
  }
  if (node.kind == Kind::uint64) {
    if (node.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return "invalid value: integer `" + std::to_string(node.u) + "`, expected i64";
    out = static_cast<std::int64_t>(node.u);
    return std::nullopt;
  }
  return invalid_type(node, "i64");
}

Failure read_int32(const JsonNode& node, std::int32_t& out) {
  std::int64_t wide = 0;
  if (node.kind == Kind::uint64) {
    return "invalid value: integer `" + std::to_string(node.u) + "`, expected i32";
  }
  if (node.kind != Kind::int64) return invalid_type(node, "i32");
  wide = node.i;
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max())
    return "invalid value: integer `" + std::to_string(wide) + "`, expected i32";
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

Failure read_record(const JsonNode& node, Source source, std::string_view type_text,
                    std::string_view length_text, std::span<const Member> members,
                    const std::function<Failure(std::size_t, const JsonNode&)>& read) {
  if (node.kind == Kind::object) {
    std::vector<bool> seen(members.size(), false);
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      for (std::size_t m = 0; m < members.size(); ++m) {
        if (node.keys[k] != members[m].key) continue;
        if (seen[m]) return "duplicate field " + quoted(members[m].key);
        seen[m] = true;
        if (auto failure = read(m, node.items[k])) return failure;
        break;
      }
    }
    for (std::size_t m = 0; m < members.size(); ++m)
      if (members[m].required && !seen[m]) return "missing field " + quoted(members[m].key);
    return std::nullopt;
  }
  if (node.kind == Kind::array) {
    std::size_t n = node.items.size();
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (m >= n) {
        for (std::size_t rest = m; rest < members.size(); ++rest)
          if (members[rest].required)
            return "invalid length " + std::to_string(n) + ", expected " + std::string(length_text);
        return std::nullopt;
      }
      if (auto failure = read(m, node.items[m])) return failure;
    }
    if (n > members.size()) {
      if (source == Source::text) return std::string("trailing characters");
      return "invalid length " + std::to_string(n) + ", expected fewer elements in array";
    }
    return std::nullopt;
  }
  return invalid_type(node, type_text);
}

}  // namespace tamba::core::service_records::json_read
