// Records that cross to the user interface: plain aggregates whose members,
// in declaration order, are their fields on the wire. One walker writes
// (and, for the records the user interface sends back, reads) any of them,
// so a record's layout is stated once, by its declaration.
//
// Field types and their codec:
//   bool, uint8..uint64, int32, int64, double      fixed-width little-endian
//   std::string                                     string
//   Bytes (std::vector<std::uint8_t>)               byte list
//   std::vector<T>                                  list of T
//   std::optional<T>                                presence flag, then T
//   std::variant<A...>                              tag (index), then the fields of the variant
//   a record                                        its fields, in place
// Enumeration tags without data are int32 members.
#pragma once

#include <boost/pfr.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tamba-ffi/bridge/codec.hpp"

namespace tamba::ffi {

using Bytes = std::vector<std::uint8_t>;

// A type opts in as a record by declaring `using ui_record = void;`.
template <class T>
inline constexpr bool is_record_v = requires {
  typename T::ui_record;
};
template <class T>
concept Record = is_record_v<T> && std::is_aggregate_v<T>;

namespace records {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
inline constexpr bool is_number_v =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>;

template <class T>
void put(bridge::Writer& w, const T& v);

template <class T>
void put_fields(bridge::Writer& w, const T& rec) {
  boost::pfr::for_each_field(rec, [&w](const auto& field) { put(w, field); });
}

template <class T>
void put(bridge::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (is_number_v<T>) {
    bridge::write(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.bytes(v);
  } else if constexpr (is_vector<T>::value) {
    w.count(v.size());
    for (const auto& item : v) put(w, item);
  } else if constexpr (is_optional<T>::value) {
    w.boolean(v.has_value());
    if (v) put(w, *v);
  } else if constexpr (is_variant<T>::value) {
    w.i32(static_cast<std::int32_t>(v.index()));
    std::visit([&w](const auto& alt) { put(w, alt); }, v);
  } else {
    static_assert(Record<T>, "not a field type of the bridge codec");
    put_fields(w, v);
  }
}

// The fewest bytes a value of T takes on the wire; list counts are checked
// against it before anything is reserved.
template <class T>
consteval std::size_t min_size();

template <class T, std::size_t... I>
consteval std::size_t min_fields(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + min_size<boost::pfr::tuple_element_t<I, T>>());
}

template <class T>
consteval std::size_t min_size() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) {
    return 1;
  } else if constexpr (is_number_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value) {
    return 4;
  } else if constexpr (is_optional<T>::value) {
    return 1;
  } else {
    static_assert(Record<T>, "not a readable field type");
    return min_fields<T>(std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
  }
}

template <class T>
void take(bridge::Reader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.boolean();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    v = r.u8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    v = r.u16();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    v = r.u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    v = r.u64();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    v = r.i32();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    v = r.i64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.string();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    v = r.bytes();
  } else if constexpr (is_vector<T>::value) {
    using Item = typename T::value_type;
    // The count check divides by this; an empty record cannot be a list item.
    static_assert(min_size<Item>() > 0, "list items take at least one byte");
    const std::size_t n = r.count(min_size<Item>());
    v.clear();
    v.reserve(n);
    for (std::size_t k = 0; k < n; ++k) take(r, v.emplace_back());
  } else if constexpr (is_optional<T>::value) {
    if (r.boolean()) {
      take(r, v.emplace());
    } else {
      v.reset();
    }
  } else {
    static_assert(Record<T>, "not a readable field type");
    boost::pfr::for_each_field(v, [&r](auto& field) { take(r, field); });
  }
}

}  // namespace records

// Appends a record (or a list or optional of records) to a reply. Found by
// argument-dependent lookup, so stream sinks post records directly.
template <Record T>
void write(bridge::Writer& w, const T& v) {
  records::put(w, v);
}

// A record, list or optional value written once, as an operation result.
template <class T>
bridge::Encoded encoded(const T& v) {
  return bridge::encode([&v](bridge::Writer& w) { records::put(w, v); });
}

// Reads a record field by field in the order in which it is written.
template <Record T>
T read(bridge::Reader& r) {
  T v{};
  records::take(r, v);
  return v;
}

// A list of messages as a list of records, one `convert` call an item.
template <class To, class From, class F>
std::vector<To> each(const std::vector<From>& from, F convert) {
  std::vector<To> out;
  out.reserve(from.size());
  for (const auto& item : from) out.push_back(convert(item));
  return out;
}

}  // namespace tamba::ffi
