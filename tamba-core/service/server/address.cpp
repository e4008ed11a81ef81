/*
 * Judges, normalizes and compares service and relay addresses, and masks secrets in text that
 * contains URLs. The check for entered addresses relies on host_is_local to decide where plain
 * http is allowed. Comparison exists in two strengths: one reduces both sides to TLS flag, host
 * and port, the other compares the trimmed text. The functions keep no state of their own; the
 * current language and one environment variable are read at each call.
 */
#include "tamba-core/service/server/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

#include "tamba-base/text.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::server {
namespace {

// The maker's service; a build setting.
#ifndef TAMBA_OFFICIAL_SERVICE
#define TAMBA_OFFICIAL_SERVICE "https://relay.quorlet.io"
#endif

std::string pick(std::string_view zh, std::string_view en) {
  return std::string(i18n::i18n_current_lang() == i18n::Lang::zh ? zh : en);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Reads four bytes in network order. The mask covers second octets 16 to 31 after 172: 20 & 0xF0
// is 16 and matches, 32 & 0xF0 is 32 and does not.
bool ipv4_local(const std::uint8_t* a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

}  // namespace

std::string trim_base_address(std::string_view text) {
  std::string_view t = trim_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string official_service_address() {
  // A value that is not valid UTF-8 is ignored in favour of the built-in address.
  if (const char* value = std::getenv("QUORLET_OFFICIAL_RELAY");
      value != nullptr && utf8_valid(value))
    return trim_base_address(value);
  return TAMBA_OFFICIAL_SERVICE;
}

bool host_is_local(std::string_view host) {
  // inet_pton does not accept the brackets that a URL puts around an IPv6 host, so they go first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h(host);
  std::array<std::uint8_t, 16> addr{};
  if (inet_pton(AF_INET, h.c_str(), addr.data()) == 1) return ipv4_local(addr.data());
  if (inet_pton(AF_INET6, h.c_str(), addr.data()) == 1) {
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
    // The mask ignores the lowest bit of the first byte, so 0xFC and 0xFD, the unique local range,
    // both match.
    return addr == loopback || (addr[0] & 0xFE) == 0xFC;
  }
  // ".local" has six characters, so the size check demands a name in front of it.
  return h == "localhost" || (h.size() > 6 && h.ends_with(".local"));
}

std::optional<std::string> check_relay_address(std::string_view text) {
  std::string_view t = trim_space(text);
  // https is accepted by its prefix; the parsing and host checks below apply to http.
  if (starts_with(t, "https://")) return std::nullopt;
  if (!starts_with(t, "http://"))
    return pick("中继地址以 https:// 开头", "A relay address starts with https://");
  auto url = boost::urls::parse_uri(t);
  if (!url) return pick("中继地址的格式不对", "That isn't a valid relay address");
  // An empty user name without a password is let through; either one present is refused.
  if (url->has_userinfo() && (!url->encoded_user().empty() || url->has_password()))
    return pick("中继地址里不能有用户名或密码",
                "A relay address can't contain a user name or password");
  if (!host_is_local(url->encoded_host_address()))
    return pick("公网上的中继必须用 https://（http 只能用于本机或局域网）",
                "A relay on the internet must use https:// (http only works on this computer or a "
                "local network)");
  return std::nullopt;
}

// https and wss give the same result, as do http and ws, so a relay's WebSocket URL can be
// compared with the service's base. Path and query are dropped.
std::optional<AddressParts> normalize_address(std::string_view text) {
  AddressParts parts;
  std::string_view rest;
  if (starts_with(text, "https://")) {
    parts.tls = true, rest = text.substr(8);
  } else if (starts_with(text, "wss://")) {
    parts.tls = true, rest = text.substr(6);
  } else if (starts_with(text, "http://")) {
    rest = text.substr(7);
  } else if (starts_with(text, "ws://")) {
    rest = text.substr(5);
  } else {
    return std::nullopt;
  }
  std::string authority = ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
  bool has_port = false;
  // Looks for a colon with nothing but digits after it, because an IPv6 host has colons of its
  // own. In "[::1]:8443" only the last one fits; in "[::1]" none does, and the default port is
  // added.
  for (std::size_t colon = authority.find(':'); colon != std::string::npos;
       colon = authority.find(':', colon + 1)) {
    if (authority.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      has_port = true;
      break;
    }
  }
  if (!has_port) authority += parts.tls ? ":443" : ":80";
  parts.authority = std::move(authority);
  return parts;
}

bool same_address_normalized(std::string_view a, std::string_view b) {
  auto na = normalize_address(a);
  auto nb = normalize_address(b);
  return na && nb && *na == *nb;
}

bool same_address_plain(std::string_view a, std::string_view b) {
  if (trim_space(a).empty()) return false;
  return ascii_lower(trim_base_address(a)) == ascii_lower(trim_base_address(b));
}

std::string redact_query_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (std::string_view key : {"auth=", "access=", "token="}) {
      // A key counts only at the start of the text or after "?", "&" or a space, so a longer name
      // that merely ends in "token=" is left alone.
      bool at_boundary = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == ' ';
      if (at_boundary && text.substr(i, key.size()) == key) {
        out += key;
        out += "<redacted>";
        i += key.size();
        // Stops in front of the delimiter, which the next pass copies, so the parameters that
        // follow stay readable.
        while (i < text.size() && text[i] != '&' && text[i] != ' ' && text[i] != '#' &&
               text[i] != '"')
          ++i;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace tamba::core::server
