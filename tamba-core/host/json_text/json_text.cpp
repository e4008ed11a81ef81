#include "tamba-core/host/json_text/json_text.hpp"

#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tamba::core::json_text {

namespace json = boost::json;

void json_quote_into(std::string& out, std::string_view text, JsonEscapes escapes) {
  const char* in = text.data();
  const char* end = in + text.size();
  const std::size_t plain = json_plain::prefix<false>(in, end);
  const bool short_forms = escapes == JsonEscapes::short_forms;
  const std::size_t added = plain == text.size() ? 0
                            : short_forms
                                ? json_escapes_len<JsonEscapes::short_forms>(in + plain, end)
                                : json_escapes_len<JsonEscapes::tab_newline_only>(in + plain, end);
  const std::size_t at = out.size();
  out.resize(at + text.size() + added + 2);
  char* p = out.data() + at;
  *p++ = '"';
  if (plain != 0) std::memcpy(p, in, plain);
  p += plain;
  p = short_forms ? json_escape_to<JsonEscapes::short_forms>(p, in + plain, end)
                  : json_escape_to<JsonEscapes::tab_newline_only>(p, in + plain, end);
  *p = '"';
}

namespace {

void put_double(std::string& out, double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  auto e = s.find('e');
  if (e != std::string::npos) {
    if (e + 1 < s.size() && s[e + 1] == '+') s.erase(e + 1, 1);
  } else if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos &&
             s.find("nan") == std::string::npos) {
    s += ".0";
  }
  out += s;
}

void put(std::string& out, const json::value& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      put_double(out, v.get_double());
      break;
    case json::kind::string:
      json_quote_into(out, v.get_string());
      break;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        put(out, a[i], indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        json_quote_into(out, m.key());
        out += indent < 0 ? ":" : ": ";
        put(out, m.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

// The parser turns a number too large for a double into infinity, which has
// no JSON form: such a file would be written back as text that no longer
// parses.
bool all_numbers_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (!all_numbers_finite(e)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& m : v.get_object()) {
        if (!all_numbers_finite(m.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::string json_pretty(const json::value& v) {
  std::string out;
  put(out, v, 2, 0);
  return out;
}

std::string json_compact(const json::value& v) {
  std::string out;
  put(out, v, -1, 0);
  return out;
}

Result<json::value> json_parse(std::string_view text) {
  // As deep as the agents' own readers go, not the parser's default of 32.
  json::parse_options options;
  options.max_depth = 128;
  json::stream_parser p({}, options);
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec) {
    // Only white space may follow the value.
    std::size_t rest = used;
    while (rest < text.size() &&
           (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\n' || text[rest] == '\r')) {
      ++rest;
    }
    if (rest < text.size()) {
      used = rest;
      ec = json::error::extra_data;
    } else {
      p.finish(ec);
      if (!ec) {
        json::value v = p.release();
        if (!all_numbers_finite(v)) return Error(std::string("number out of range"));
        return v;
      }
    }
  }
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < used && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(ec.message() + " at line " + std::to_string(line) + " column " +
               std::to_string(column));
}

}  // namespace tamba::core::json_text
