/*
 * Reads a JSON sync record straight into SyncData without building a JSON tree first. The
 * Boost.JSON parser walks the text and calls Handler, which tracks its place by depth, current
 * list and pending field, and fills a scratch entry that moves into the output when its object
 * closes. The format is strict: an unknown or repeated key, a missing required member or a value
 * of the wrong type makes a callback return false. That stops the parse, and the caller gets
 * nullopt rather than partial data.
 */
#include "tamba-core/server/sync_read.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

namespace tamba::server {
namespace {

namespace json = boost::json;

enum class Type : std::uint8_t { text, i64, i32 };

struct Field {
  std::string_view key;
  Type type;
  bool required;
};

// A member's position in its table is also its bit in fields_seen and its index into the slots
// arrays of text_value, so a reordering has to be made in both places.
constexpr std::array<Field, 7> kComputer{{{"device_id", Type::text, true},
                                          {"name", Type::text, true},
                                          {"kind", Type::i32, true},
                                          {"ed25519", Type::text, true},
                                          {"x25519", Type::text, true},
                                          {"last_addr", Type::text, false},
                                          {"added_ms", Type::i64, false}}};
constexpr std::array<Field, 2> kRemoved{
    {{"device_id", Type::text, true}, {"at_ms", Type::i64, true}}};
constexpr std::array<Field, 5> kName{{{"device_id", Type::text, true},
                                      {"name", Type::text, true},
                                      {"at_ms", Type::i64, true},
                                      {"ed25519", Type::text, false},
                                      {"sig", Type::text, false}}};

// Which list of the record is being read.
enum class List : std::uint8_t { computers, removed, names };

std::span<const Field> fields_of(List list) {
  switch (list) {
    case List::computers:
      return kComputer;
    case List::removed:
      return kRemoved;
    default:
      return kName;
  }
}

struct Handler {
  // Boost.JSON requires these limits of a handler; the largest size_t value in effect switches
  // them off.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  SyncData out;
  int depth = 0;  // 1 the record, 2 a list, 3 an entry
  List list = List::computers;
  unsigned lists_seen = 0;
  int field = -1;  // the entry's member whose value comes next
  unsigned fields_seen = 0;
  // Collects a key or string that the parser delivers in pieces, and is empty between tokens.
  std::string part;

  SyncComputer computer;
  Removed removed;
  DeviceName name;

  bool text_value(std::string_view s) {
    // The depth test turns away strings placed directly in the record or in a list. The type test
    // keeps the null slots below from being picked.
    if (depth != 3 || field < 0 || fields_of(list)[field].type != Type::text) return false;
    std::string* slot = nullptr;
    switch (list) {
      case List::computers: {
        std::string* slots[] = {
            &computer.device_id, &computer.name,      nullptr, &computer.ed25519,
            &computer.x25519,    &computer.last_addr, nullptr};
        slot = slots[field];
        break;
      }
      case List::removed:
        slot = &removed.device_id;
        break;
      case List::names: {
        std::string* slots[] = {&name.device_id, &name.name, nullptr, &name.ed25519, &name.sig};
        slot = slots[field];
        break;
      }
    }
    slot->assign(s.data(), s.size());
    field = -1;
    return true;
  }
  bool number_value(std::int64_t v) {
    if (depth != 3 || field < 0) return false;
    const Type type = fields_of(list)[field].type;
    if (type == Type::text) return false;
    // The tables hold a single i32 member, kind, so the list need not be checked here. The range
    // test comes before the cast: 2147483648 is rejected instead of turning into a negative kind.
    if (type == Type::i32) {
      if (v < std::numeric_limits<std::int32_t>::min() ||
          v > std::numeric_limits<std::int32_t>::max())
        return false;
      computer.kind = static_cast<std::int32_t>(v);
    } else if (list == List::computers) {
      computer.added_ms = v;
    } else if (list == List::removed) {
      removed.at_ms = v;
    } else {
      name.at_ms = v;
    }
    field = -1;
    return true;
  }
  bool entry_end() {
    const auto fields = fields_of(list);
    // Optional members may be absent: a name entry with fields_seen 7 passes without ed25519 and
    // sig, while 3 fails for want of at_ms.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && (fields_seen & (1u << i)) == 0) return false;
    switch (list) {
      case List::computers:
        out.computers.push_back(std::move(computer));
        // The reset keeps an optional member such as last_addr from carrying over into a following
        // entry that omits it; a move alone does not guarantee empty strings.
        computer = {};
        break;
      case List::removed:
        out.removed.push_back(std::move(removed));
        removed = {};
        break;
      case List::names:
        out.names.push_back(std::move(name));
        name = {};
        break;
    }
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth == 0) return depth = 1, true;
    if (depth != 2) return false;
    fields_seen = 0;
    field = -1;
    return depth = 3, true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (depth == 3) return depth = 2, field < 0 && entry_end();
    if (depth != 1) return false;
    depth = 0;
    return (lists_seen & 1u) != 0;  // "computers" is required
  }
  bool on_array_begin(json::error_code&) {
    // At depth 1, field is 0 once on_key has accepted a list name. An array at the top level,
    // inside a list or inside an entry fails the depth test.
    if (depth != 1 || field != 0) return false;
    field = -1;
    return depth = 2, true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    if (depth != 2) return false;
    return depth = 1, true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    return part.append(s.data(), s.size()), true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    std::string_view key(s.data(), s.size());
    if (!part.empty()) key = part.append(key);
    bool ok = false;
    if (depth == 1) {
      // These names, the List enumerators and the bits of lists_seen share one index, so their
      // orders must agree.
      static constexpr std::array<std::string_view, 3> kLists{"computers", "removed", "names"};
      for (std::size_t i = 0; i < kLists.size(); ++i) {
        if (key != kLists[i] || (lists_seen & (1u << i)) != 0) continue;
        lists_seen |= 1u << i;
        list = static_cast<List>(i);
        field = 0;  // the list's array comes next
        ok = true;
      }
    } else if (depth == 3) {
      const auto fields = fields_of(list);
      // Members come in the written order as a rule: try the next one first.
      std::size_t i = static_cast<std::size_t>(std::popcount(fields_seen));
      // After device_id and name, fields_seen is 3 and its popcount 2 points at kind. If a
      // computer omits last_addr, the popcount is 5 when added_ms arrives, the guess misses and
      // the search finds 6.
      if (i >= fields.size() || key != fields[i].key)
        i = static_cast<std::size_t>(std::find_if(fields.begin(), fields.end(),
                                                  [&](const Field& f) { return f.key == key; }) -
                                     fields.begin());
      if (i < fields.size() && (fields_seen & (1u << i)) == 0) {
        fields_seen |= 1u << i;
        field = static_cast<int>(i);
        ok = true;
      }
    }
    // key may be a view into part, so the clearing has to wait until the last comparison is done.
    part.clear();
    return ok;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    return part.append(s.data(), s.size()), true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (part.empty()) return text_value(std::string_view(s.data(), s.size()));
    part.append(s.data(), s.size());
    const bool ok = text_value(part);
    part.clear();
    return ok;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) { return number_value(v); }
  // Integers above the int64 range arrive here, and numbers with a fraction or exponent in
  // on_double, so a time written as 1.0 is rejected too.
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return false; }
  bool on_double(double, json::string_view, json::error_code&) { return false; }
  bool on_bool(bool, json::error_code&) { return false; }
  bool on_null(json::error_code&) { return false; }
  bool on_comment_part(json::string_view, json::error_code&) { return false; }
  bool on_comment(json::string_view, json::error_code&) { return false; }
};

}  // namespace

std::optional<SyncData> sync_data_read_direct(std::string_view text) {
  json::basic_parser<Handler> parser(json::parse_options{});
  // A computer takes some 150 bytes of text; growing the list costs moves.
  parser.handler().out.computers.reserve(text.size() / 160);
  json::error_code ec;
  // The false says that no more input follows, so a truncated document is an error and not a
  // pause. The count returned tells where the check for trailing text starts.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  for (std::size_t i = used; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
      return std::nullopt;
  return std::move(parser.handler().out);
}

}  // namespace tamba::server
