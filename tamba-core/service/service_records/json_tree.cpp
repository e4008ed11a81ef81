/*
 * Builds JsonNode trees, from JSON text through Boost.JSON's event parser or from an already
 * parsed value by recursion. On the text path the parser calls the handler as it reads: opening a
 * container pushes it on a stack, closing it pops it and hands it to its parent, and the value
 * handed over with the stack empty becomes the root. On both paths an object's keys and items grow
 * in step, so the key at an index names the item at that index.
 */
#include "tamba-core/service/service_records/json_tree.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace tamba::core::service_records {
namespace {

namespace json = boost::json;
using Kind = JsonNode::Kind;

// SAX handler that builds the tree on an explicit stack.
struct TreeHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<JsonNode> stack;
  // Text of the key or string being read. It can arrive in pieces, which are joined here; a key
  // and a string are never read at once, so one buffer serves both.
  std::string part;
  std::string pending_key;
  JsonNode root;

  // Places a finished value. A repeated key is appended like any other: {"a":1,"a":2} ends with
  // keys a, a and items 1, 2.
  void put(JsonNode node) {
    if (stack.empty()) {
      root = std::move(node);
      return;
    }
    JsonNode& top = stack.back();
    if (top.kind == Kind::object) top.keys.push_back(std::move(pending_key));
    top.items.push_back(std::move(node));
  }
  void open(Kind kind) {
    JsonNode node;
    node.kind = kind;
    if (!stack.empty() && stack.back().kind == Kind::object) {
      // The key belongs to the parent; remember it on the child's slot.
      node.s = std::move(pending_key);
    }
    stack.push_back(std::move(node));
  }
  // In {"a":{"b":1}} opening the inner object stores "a" in its s, because reading "b" overwrites
  // pending_key. Closing brings "a" back so that put files the object under it. The node must
  // leave the stack first, or put would add it to itself rather than to its parent.
  void close() {
    JsonNode node = std::move(stack.back());
    stack.pop_back();
    if (!stack.empty() && stack.back().kind == Kind::object) pending_key = std::move(node.s);
    // For a container s held only the parent's key, so a finished one carries no text.
    node.s.clear();
    put(std::move(node));
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(Kind::object), true; }
  bool on_object_end(std::size_t, json::error_code&) { return close(), true; }
  bool on_array_begin(json::error_code&) { return open(Kind::array), true; }
  bool on_array_end(std::size_t, json::error_code&) { return close(), true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    return part.append(s), true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part.append(s);
    pending_key = std::move(part);
    part.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    return part.append(s), true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    part.append(s);
    JsonNode node;
    node.kind = Kind::string;
    node.s = std::move(part);
    part.clear();
    put(std::move(node));
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    JsonNode node;
    node.kind = Kind::int64;
    node.i = v;
    return put(std::move(node)), true;
  }
  // Boost.JSON reports an integer here only when it is too large for int64, such as
  // 9223372036854775808; smaller ones reach on_int64.
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) {
    JsonNode node;
    node.kind = Kind::uint64;
    node.u = v;
    return put(std::move(node)), true;
  }
  bool on_double(double v, json::string_view, json::error_code&) {
    JsonNode node;
    node.kind = Kind::real;
    node.d = v;
    return put(std::move(node)), true;
  }
  bool on_bool(bool v, json::error_code&) {
    JsonNode node;
    node.kind = Kind::boolean;
    node.b = v;
    return put(std::move(node)), true;
  }
  bool on_null(json::error_code&) { return put(JsonNode{}), true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

tamba::Result<JsonNode> json_tree_parse(std::string_view text) {
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  json::basic_parser<TreeHandler> parser(options);
  json::error_code ec;
  // False says that no more input follows, so a text cut short, such as [1, is an error rather
  // than a pause.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return tamba::Error(ec.message());
  // The parser may stop after a complete value without an error. For {} x this loop starts no
  // later than the x and refuses it.
  for (std::size_t i = used; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
      return tamba::Error("trailing characters");
  return std::move(parser.handler().root);
}

JsonNode json_tree_from_value(const boost::json::value& value) {
  JsonNode node;
  switch (value.kind()) {
    case json::kind::null:
      break;
    case json::kind::bool_:
      node.kind = Kind::boolean, node.b = value.get_bool();
      break;
    case json::kind::int64:
      node.kind = Kind::int64, node.i = value.get_int64();
      break;
    case json::kind::uint64:
      node.kind = Kind::uint64, node.u = value.get_uint64();
      break;
    case json::kind::double_:
      node.kind = Kind::real, node.d = value.get_double();
      break;
    case json::kind::string:
      node.kind = Kind::string, node.s = std::string(value.get_string());
      break;
    case json::kind::array:
      node.kind = Kind::array;
      for (const auto& item : value.get_array()) node.items.push_back(json_tree_from_value(item));
      break;
    case json::kind::object:
      node.kind = Kind::object;
      for (const auto& member : value.get_object()) {
        node.keys.emplace_back(member.key());
        node.items.push_back(json_tree_from_value(member.value()));
      }
      break;
  }
  return node;
}

}  // namespace tamba::core::service_records
