// JSON text as the agents' settings files are written: object keys keep
// their order, strings stay UTF-8 and only '"', '\' and control characters
// are escaped.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "tamba-base/error.hpp"
#include "tamba-core/host/json_text/json_escape.hpp"

namespace tamba::core::json_text {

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
