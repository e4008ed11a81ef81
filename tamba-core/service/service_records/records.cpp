/*
 * Reads JSON into typed records. Text or a parsed value first becomes a JsonNode tree; read then
 * picks a reader by the C++ type of the destination, and read_fields pairs a record's declared
 * fields with the node's members and calls read again for their values. A Source, text or value,
 * travels down unchanged to read_record. A failure comes back up as an optional value and becomes
 * the returned error. Sync data alone tries a direct scan of its text before taking this path.
 */
#include "tamba-core/service/service_records/records.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tamba-core/service/service_records/json_read.hpp"
#include "tamba-core/service/service_records/record_fields.hpp"
#include "tamba-core/service/service_records/sync_read.hpp"

namespace tamba::core::service_records {
namespace {

namespace json = boost::json;
using json_read::Failure;
using json_read::Member;
using json_read::read_bool;
using json_read::read_int32;
using json_read::read_int64;
using json_read::read_list;
using json_read::read_record;
using json_read::read_string;
using json_read::Source;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Declared ahead because read and read_fields call each other: a record can hold a list whose
// elements are records again.
template <fields::Described T>
Failure read_fields(const JsonNode& node, Source src, T& r);

// One value by its type; records by their declared fields.
template <class V>
Failure read(const JsonNode& node, Source src, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    return read_string(node, out);
  } else if constexpr (std::is_same_v<V, bool>) {
    return read_bool(node, out);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return read_int64(node, out);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return read_int32(node, out);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    // Unsigned schema fields hold the service's signed numbers bit for bit.
    std::int64_t v = 0;
    if (auto failure = read_int64(node, v)) return failure;
    // The conversion is modulo 2^64: -1 becomes 18446744073709551615, and casting back gives -1
    // again.
    out = static_cast<std::uint64_t>(v);
    return std::nullopt;
  } else if constexpr (kIsVector<V>) {
    return read_list(node, out, [&](const JsonNode& e, auto& item) { return read(e, src, item); });
  } else if constexpr (kIsOptional<V>) {
    // Null or left out: none.
    if (node.kind == JsonNode::Kind::null) {
      out.reset();
      return std::nullopt;
    }
    // Read into a local first, so a failure inside the value leaves out as it was.
    typename V::value_type value{};
    if (auto failure = read(node, src, value)) return failure;
    out = std::move(value);
    return std::nullopt;
  } else {
    return read_fields(node, src, out);
  }
}

template <fields::Described T>
Failure read_fields(const JsonNode& node, Source src, T& r) {
  using Record = fields::Record<T>;
  // Built at compile time, once per record type, in the order of the list. Index i in this array
  // is therefore the same field as index i in fields::at, which the callback below relies on.
  static constexpr auto members = std::apply(
      [](const auto&... f) {
        return std::array<Member, sizeof...(f)>{Member{f.key, f.required}...};
      },
      Record::list);
  // Built on the first read of each record type and then kept. For Removed the two texts are
  // "struct Removed" and "struct Removed with 2 elements".
  static const std::string type_text = "struct " + std::string(Record::name);
  static const std::string length_text =
      type_text + " with " + std::to_string(fields::kCount<T>) + " elements";
  return read_record(
      node, src, type_text, length_text, members, [&](std::size_t i, const JsonNode& v) {
        return fields::at<T, Failure>(i, [&](const auto& f) { return read(v, src, r.*f.member); });
      });
}

template <class T>
JsonResult<T> from_node(const JsonNode& node, Source src) {
  // Value-initialized, so a defaulted member missing from the JSON keeps the initializer from its
  // struct. On failure the partly filled record is dropped.
  T out{};
  if (auto failure = read(node, src, out)) return tamba::Error(std::move(*failure));
  return out;
}

template <class T>
JsonResult<std::vector<T>> list_from_node(const JsonNode& node, Source src) {
  std::vector<T> out;
  if (auto failure = read_list(node, out, [&](const JsonNode& e, T& v) { return read(e, src, v); }))
    return tamba::Error(std::move(*failure));
  return out;
}

// A Boost.JSON value goes through the same kind of tree as text, so both share one reader;
// Source::value tells that reader where the tree came from.
template <class T>
JsonResult<T> from_value(const json::value& value) {
  return from_node<T>(json_tree_from_value(value), Source::value);
}

template <class T>
JsonResult<T> from_text(std::string_view text) {
  auto tree = json_tree_parse(text);
  // A syntax error is passed on as json_tree_parse gave it, before any record is read.
  if (!tree) return std::move(tree).error();
  return from_node<T>(*tree, Source::text);
}

template <class T>
JsonResult<std::vector<T>> list_from_text(std::string_view text) {
  auto tree = json_tree_parse(text);
  if (!tree) return std::move(tree).error();
  return list_from_node<T>(*tree, Source::text);
}

}  // namespace

JsonResult<Rendezvous> rendezvous_from_json_value(json::value value) {
  return from_value<Rendezvous>(value);
}
JsonResult<std::vector<Rendezvous>> pair_find_reply_from_json_value(json::value value) {
  return list_from_node<Rendezvous>(json_tree_from_value(value), Source::value);
}
JsonResult<KeyRequest> key_request_from_json_value(json::value value) {
  return from_value<KeyRequest>(value);
}
JsonResult<std::vector<KeyRequest>> key_requests_reply_from_json_value(json::value value) {
  return list_from_node<KeyRequest>(json_tree_from_value(value), Source::value);
}
JsonResult<AccountInfo> account_info_from_json_value(json::value value) {
  return from_value<AccountInfo>(value);
}
JsonResult<RelayPick> relay_pick_from_json_value(json::value value) {
  return from_value<RelayPick>(value);
}
JsonResult<v1::FeedbackPush> feedback_push_from_json_value(json::value value) {
  return from_value<v1::FeedbackPush>(value);
}
JsonResult<v1::FeedbackMessage> feedback_message_from_json_value(json::value value) {
  return from_value<v1::FeedbackMessage>(value);
}
JsonResult<v1::FeedbackAttachment> feedback_attachment_from_json_value(json::value value) {
  return from_value<v1::FeedbackAttachment>(value);
}
JsonResult<v1::FeedbackThread> feedback_thread_from_json_value(json::value value) {
  return from_value<v1::FeedbackThread>(value);
}

JsonResult<SyncData> sync_data_from_json(std::span<const std::uint8_t> text) {
  const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
  // An empty result means only that the direct reader doesn't take this form, not that the text is
  // invalid: a key with an escape is one case. The general reader then starts over and decides on
  // value or error, so whatever the direct one accepts must read the same there.
  if (auto direct = sync_data_read_direct(t)) return std::move(*direct);
  return sync_data_from_json_general(t);
}

JsonResult<SyncData> sync_data_from_json_general(std::string_view text) {
  return from_text<SyncData>(text);
}

JsonResult<std::vector<DeviceName>> device_names_from_json(std::string_view text) {
  return list_from_text<DeviceName>(text);
}
JsonResult<std::vector<Removed>> removed_list_from_json(std::string_view text) {
  return list_from_text<Removed>(text);
}
// Plain strings need no Record: the string branch of read takes each element.
JsonResult<std::vector<std::string>> string_list_from_json(std::string_view text) {
  return list_from_text<std::string>(text);
}

}  // namespace tamba::core::service_records
