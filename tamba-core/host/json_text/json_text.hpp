// JSON text as the agents' settings files are written: object keys keep
// their order, strings stay UTF-8 and only '"', '\' and control characters
// are escaped.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "tamba-base/error.hpp"

namespace tamba::core::json_text {

// How control characters are written inside a string.
enum class JsonEscapes : std::uint8_t {
  short_forms,       // \b \f \n \r \t; the others as \u00XX
  tab_newline_only,  // \t \n \r; \b and \f too as \u00XX
};

// Appends `text` as a JSON string: quoted, with '"', '\' and control
// characters escaped and every other byte as it is.
void json_quote_into(std::string& out, std::string_view text,
                     JsonEscapes escapes = JsonEscapes::short_forms);

// Two spaces per level, one member per line, ": " after keys.
std::string json_pretty(const boost::json::value& v);
// No white space at all.
std::string json_compact(const boost::json::value& v);
// Parses one JSON text; the error tells what and where (line and column).
Result<boost::json::value> json_parse(std::string_view text);

}  // namespace tamba::core::json_text
