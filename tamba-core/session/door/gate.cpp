/*
 * Judges the first bytes of a connection and yields either the bytes to pass on or a complete HTTP
 * reply. door_head_enough tells the reader when to stop collecting, and door_gate then judges what
 * was collected. The checks run from form to origin to key: a malformed head is refused first,
 * then a foreign host, then a cross-site source, and only then is the key looked for in the entry
 * address or in a cookie. The parsed pieces are views into the caller's bytes, so those must stay
 * alive during the call; the verdict owns its own copy.
 */
#include "tamba-core/session/door/gate.hpp"

#include <algorithm>
#include <vector>

#include "tamba-base/percent.hpp"
#include "tamba-base/random_token.hpp"
#include "tamba-base/text.hpp"
#include "tamba-base/text_filter.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-crypto/secret.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::door {
namespace {

using sv = std::string_view;

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
// True for empty text as well, so a host with a bare colon such as "localhost:" still counts as
// having a port.
bool is_digits(sv s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives the full length when the text holds nothing but line ends; callers test for that before
// reading the byte at the result.
std::size_t skip_line_ends(sv s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

bool key_matches(sv given, sv key) {
  return crypto::ct_equal(crypto::as_bytes(given), crypto::as_bytes(key));
}

// Always gives at least one piece, so the first may be read without a check. Empty pieces are
// kept: "a;;b" split at ";" gives "a", "" and "b".
std::vector<sv> split(sv s, sv sep) {
  std::vector<sv> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == sv::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

bool iequals(sv a, sv b) { return ascii_lower(a) == ascii_lower(b); }

std::string entry_location(sv query) {
  const auto to = door_query_param(query, "to");
  if (!to) return "/";
  // Control characters would let a location end the reply's header line.
  std::string path = keep_printable_all(*to);
  // Browsers read "//host" as another host and treat a backslash like a slash, so both fall back
  // to "/". The test has to follow the filter, because dropping a control character between two
  // slashes could itself produce "//host".
  const bool ok =
      path.starts_with("/") && !path.starts_with("//") && path.find('\\') == std::string::npos;
  return ok ? path : "/";
}

// Looks through all Cookie headers, and one match is enough, so a stale cookie of the same name
// does not hide a valid one.
bool has_cookie(const std::vector<sv>& cookies, sv name, sv key) {
  bool found = false;
  for (sv header : cookies) {
    for (sv piece : split(header, ";")) {
      piece = trim_space(piece);
      const auto eq = piece.find('=');
      if (eq == sv::npos || piece.substr(0, eq) != name) continue;
      // Every piece is compared, so the time does not tell which matched.
      found |= key_matches(piece.substr(eq + 1), key);
    }
  }
  return found;
}

DoorVerdict reply(int status) { return {DoorVerdict::Kind::reply, door_status_reply(status)}; }
DoorVerdict forward(sv bytes) { return {DoorVerdict::Kind::forward, std::string(bytes)}; }

sv reason_of(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 421:
      return "Misdirected Request";
    // The text for 431, which any status without a case of its own would get too.
    default:
      return "Request Header Fields Too Large";
  }
}

std::string forbidden_page() {
  std::string page =
      "<!doctype html><meta charset=utf-8><meta name=viewport "
      "content=\"width=device-width\"><title>Ovrel</title><p "
      "style=\"font:16px -apple-system,system-ui,sans-serif;margin:32px 20px\">";
  page +=
      i18n::i18n_pick("这个地址是 Ovrel 为自己的浏览器打开的，请在 Ovrel 里打开。",
                      "This address is one Ovrel opened for its own browser. Open it in Ovrel.");
  page += "</p>";
  return page;
}

}  // namespace

// A first byte of 0x16 starts a TLS record and is judged at once, as is a first character that
// can't begin a method. Empty input and input of only line ends, below the limit, wait for more
// bytes.
bool door_head_enough(sv collected) noexcept {
  if (collected.empty()) return false;
  if (collected.size() >= kDoorHeadLimit || static_cast<unsigned char>(collected[0]) == 0x16) {
    return true;
  }
  const std::size_t start = skip_line_ends(collected);
  if (start == collected.size()) return false;
  if (!is_capital(collected[start])) return true;
  return collected.find("\r\n\r\n") != sv::npos;
}

// Strips the port and compares names without regard to case: "[::1]:8080" becomes "::1" and
// "LOCALHOST:3000" becomes "localhost". The dot in the suffix test admits "app.localhost" but not
// "notlocalhost".
bool door_host_local(sv text) {
  sv host;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == sv::npos) return false;
    host = text.substr(1, close - 1);
    const sv rest = text.substr(close + 1);
    // After the bracket only a port may follow, so "[::1]x" is refused.
    if (!rest.empty() && !(rest[0] == ':' && is_digits(rest.substr(1)))) return false;
  } else {
    host = text;
    const auto colon = text.rfind(':');
    if (colon != sv::npos && is_digits(text.substr(colon + 1))) host = text.substr(0, colon);
  }
  const std::string lower = ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" ||
         sv(lower).ends_with(".localhost");
}

// The first source present decides: Origin, then Referer, then Sec-Fetch-Site. A request with none
// of them is not cross-site, which lets plain clients reach the key check.
bool door_cross_site(std::optional<sv> origin, std::optional<sv> referer,
                     std::optional<sv> fetch_site) {
  const bool null_origin = origin && *origin == "null";
  // A "null" origin names no site, so the other headers are asked instead; if they are missing
  // too, it counts as cross-site.
  if (null_origin) origin.reset();
  const std::optional<sv> source = origin ? origin : referer;
  if (source) {
    sv v = *source;
    if (const auto scheme = v.find("://"); scheme != sv::npos) v.remove_prefix(scheme + 3);
    v = v.substr(0, v.find_first_of("/?#"));
    if (const auto at = v.rfind('@'); at != sv::npos) v.remove_prefix(at + 1);
    return !door_host_local(v);
  }
  if (fetch_site) return iequals(*fetch_site, "cross-site");
  return null_origin;
}

std::optional<std::string> door_query_param(sv query, sv key) {
  for (sv piece : split(query, "&")) {
    // The "=" must follow the key directly, so "t" does not match "to=/a". A parameter with no "="
    // is skipped, while "t=" gives an empty value.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
      return utf8_lossy(tamba::percent_decode(piece.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

std::string door_status_reply(int status) {
  const std::string body = status == 403 ? forbidden_page() : std::string();
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out + body;
}

// Browsers share cookies between the ports of a host, so the port in the name keeps two doors from
// overwriting each other's key.
std::string door_cookie_name(std::uint16_t port) { return "ovrel-" + std::to_string(port); }

// `location` and `key` go into header lines as they are and must hold no line breaks;
// entry_location takes care of the first. The redirect also moves the browser off the address that
// carries the key.
std::string door_entry_reply(sv location, std::uint16_t port, sv key) {
  std::string out = "HTTP/1.1 302 Found\r\nLocation: ";
  out.append(location);
  out += "\r\nSet-Cookie: " + door_cookie_name(port) + "=";
  out.append(key);
  out +=
      "; Path=/; HttpOnly; SameSite=Strict\r\nCache-Control: no-store\r\nContent-Length: "
      "0\r\nConnection: close\r\n\r\n";
  return out;
}

std::string door_new_key() { return random_token(16); }

DoorVerdict door_gate(sv head, std::uint16_t port, sv key) {
  if (head.empty()) return reply(400);
  if (static_cast<unsigned char>(head[0]) == 0x16) return forward(head);  // TLS: not ours to read
  const std::size_t start = skip_line_ends(head);
  if (start == head.size() || !is_capital(head[start])) return reply(400);
  const sv request = head.substr(start);
  const auto end = request.find("\r\n\r\n");
  // Reached when the limit was hit, and also when the peer closed or the time ran out in mid-head.
  if (end == sv::npos) return reply(431);
  const sv text = request.substr(0, end + 4);
  // Only the head is checked, since body bytes behind it may be of any kind.
  if (!utf8_valid(text)) return reply(400);

  const std::vector<sv> lines = split(text, "\r\n");
  // Always finds a line, because the text begins with a capital letter.
  const auto first = std::find_if(lines.begin(), lines.end(), [](sv l) { return !l.empty(); });
  const std::vector<sv> fields = split(*first, " ");
  if (fields.size() < 2 || !(fields[1].starts_with("/") || fields[1] == "*")) return reply(400);
  const sv target = fields[1];
  // Splitting at CRLF leaves a lone CR or LF inside a line. It is refused because a server behind
  // the door might take it for a line end and see other headers than the ones judged here.
  for (sv line : lines) {
    if (line.find_first_of("\r\n") != sv::npos) return reply(400);
  }

  std::vector<sv> hosts, cookies;
  std::optional<sv> origin, referer, fetch_site;
  for (auto it = first + 1; it != lines.end(); ++it) {
    if (it->empty()) continue;
    const auto colon = it->find(':');
    if (colon == sv::npos || colon == 0) return reply(400);
    const sv name = it->substr(0, colon);
    // The range excludes the space, so "Host : x" is refused rather than treated as an unknown
    // header.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) {
      return reply(400);
    }
    const std::string lower = ascii_lower(name);
    const sv value = trim_space(it->substr(colon + 1));
    if (lower == "host") {
      hosts.push_back(value);
    } else if (lower == "cookie") {
      cookies.push_back(value);
    } else if (lower == "origin") {
      origin = value;
    } else if (lower == "referer") {
      referer = value;
    } else if (lower == "sec-fetch-site") {
      fetch_site = value;
    }
  }
  if (hosts.size() >= 2) return reply(400);
  // A foreign name that resolves to loopback still shows up in Host, which is how a rebound
  // address is caught.
  if (hosts.empty() || !door_host_local(hosts[0])) return reply(421);
  if (door_cross_site(origin, referer, fetch_site)) return reply(403);
  // Placed after the host and origin checks, so these hold without a key too. The forwarded bytes
  // lose leading line ends but keep whatever arrived behind the head.
  if (key.empty()) return forward(request);

  const std::string entry = std::string(kDoorEntryPath) + "?";
  // An entry address is settled by its own key alone: a wrong or missing "t" gives 403 even when a
  // valid cookie came along.
  if (target.starts_with(entry)) {
    const sv query = target.substr(entry.size());
    const auto t = door_query_param(query, "t");
    if (t && key_matches(*t, key)) {
      return {DoorVerdict::Kind::reply, door_entry_reply(entry_location(query), port, key)};
    }
    return reply(403);
  }
  if (has_cookie(cookies, door_cookie_name(port), key)) return forward(request);
  return reply(403);
}

}  // namespace tamba::core::door
