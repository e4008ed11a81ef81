/*
 * Checks and normalises typed addresses, reads and writes the stored list of them, and classifies
 * and looks up IP addresses. manual_addr_parse is the main path: it refuses unsuitable characters,
 * splits off the port text, checks port and host separately, and joins the canonical parts again.
 * Its result splits into the same parts when parsed again, so a normalised entry can be taken
 * apart later. Refusals come back as an empty optional and a failed lookup as an empty list.
 */
#include "tamba-core/net/addrs/addrs.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tamba-base/text.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::addrs {
namespace ip = boost::asio::ip;

namespace {

struct Cp {
  UChar32 c;
  std::size_t begin, end;
};

// Decodes UTF-8; nothing when the text is not valid UTF-8.
std::optional<std::vector<Cp>> decode(std::string_view s) {
  std::vector<Cp> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past the sequence and sets c negative when it is malformed.
    U8_NEXT(p, i, n, c);
    if (c < 0) return std::nullopt;
    out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)});
  }
  return out;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }
bool is_control(UChar32 c) { return c < 32 || (c >= 127 && c <= 159); }

bool ascii_digits(std::string_view s) {
  // all_of is true for an empty range, so empty text needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  if (l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::uint16_t> port_number_parse(std::string_view text) {
  // Five digits keep v at 99999 or less, so it cannot overflow before the range check. Leading
  // zeros pass: "00080" is 80.
  if (text.size() < 1 || text.size() > 5 || !ascii_digits(text)) return std::nullopt;
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Splits without validating either part. "[::1]:80" gives "::1" and "80", "name:80" splits at its
// only colon, and "fe80::1" has several colons and is taken whole as the host. "name:" gives an
// empty port text, which port_number_parse refuses.
std::optional<HostPort> addr_bracketed_parse(std::string_view text) {
  if (auto open = text.find('['); open != std::string_view::npos) {
    // Text before the bracket would be dropped silently; refuse it instead.
    if (open != 0) return std::nullopt;
    auto close = text.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    HostPort hp{std::string(text.substr(open + 1, close - open - 1)), std::nullopt};
    auto rest = text.substr(close + 1);
    if (rest.empty()) return hp;
    if (rest.front() != ':') return std::nullopt;
    hp.port = std::string(rest.substr(1));
    return hp;
  }
  if (std::count(text.begin(), text.end(), ':') == 1) {
    auto colon = text.find(':');
    return HostPort{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  }
  return HostPort{std::string(text), std::nullopt};
}

std::optional<Host> addr_host_port_split(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string h(host);
  // Neither an IPv4 address nor a name may hold a colon, so one colon settles that this must be
  // IPv6.
  if (host.find(':') != std::string_view::npos) {
    // A zone ("%eth0") is no part of an address text: the resolver would
    // turn it into whatever this machine's interfaces happen to be named.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto v6 = ip::make_address_v6(h, ec);
    if (ec) return std::nullopt;
    return Host{HostKind::ipv6, v6.to_string(), ip::address(v6)};
  }
  in_addr a4{};
  // inet_pton takes only the full four-part decimal form; anything else goes on to the name rules.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    auto v4 = ip::make_address_v4(h);
    return Host{HostKind::ipv4, v4.to_string(), ip::address(v4)};
  }
  // One trailing dot is dropped so that "host.local." and "host.local" become the same text. A
  // lone "." ends up empty and is refused below.
  if (h.back() == '.') h.pop_back();
  h = ascii_lower(h);
  if (h.empty() || h.size() > 253) return std::nullopt;
  std::string_view rest = h;
  std::string_view last;
  while (true) {
    auto dot = rest.find('.');
    auto label = rest.substr(0, dot);
    // Empty labels fail too, which refuses a leading dot and "a..b".
    if (!valid_label(label)) return std::nullopt;
    last = label;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (ascii_digits(last)) return std::nullopt;
  return Host{HostKind::name, h, {}};
}

std::optional<std::string> manual_addr_parse(std::string_view text) {
  auto cps = decode(text);
  if (!cps) return std::nullopt;
  auto t = trim_space(text);
  if (t.empty() || t.size() > 260) return std::nullopt;
  auto inner = decode(t);
  for (const auto& cp : *inner)
    if (is_space(cp.c) || is_control(cp.c)) return std::nullopt;
  if (t.find("://") != std::string_view::npos) return std::nullopt;
  // The comma separates entries in the stored list, so no entry may contain one.
  if (t.find_first_of("/?#@,") != std::string_view::npos) return std::nullopt;

  auto hp = addr_bracketed_parse(t);
  if (!hp) return std::nullopt;
  std::optional<std::uint16_t> port;
  if (hp->port) {
    port = port_number_parse(*hp->port);
    if (!port) return std::nullopt;
  }
  auto host = addr_host_port_split(hp->host);
  if (!host) return std::nullopt;

  std::string out = host->text;
  if (port) {
    // Without brackets the port would read as one more group of the address: "::1" with port 80
    // becomes "[::1]:80".
    if (host->kind == HostKind::ipv6) out = "[" + out + "]";
    out += ":" + std::to_string(*port);
  }
  return out;
}

std::vector<std::string> manual_addr_list_read(std::string_view stored) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The limit counts kept entries, not pieces read. start may equal the size, so the piece after a
  // final comma is still read, and it is refused as empty.
  while (start <= stored.size() && out.size() < kMaxManualAddrs) {
    auto comma = stored.find(',', start);
    auto end = comma == std::string_view::npos ? stored.size() : comma;
    auto norm = manual_addr_parse(stored.substr(start, end - start));
    if (norm && std::find(out.begin(), out.end(), *norm) == out.end())
      out.push_back(std::move(*norm));
    start = end + 1;
  }
  return out;
}

// Reverses manual_addr_list_read for entries that are already normalised; nothing is checked here.
std::string manual_addr_list_join(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

bool ip_is_local(const ip::address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    // Loopback, the private ranges and link-local. The mask 0xF0 covers 172.16 to 172.31: 31 &
    // 0xF0 is 16, 32 & 0xF0 is 32.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return ip_is_local(ip::make_address_v4(ip::v4_mapped, v6));
  if (v6.is_loopback()) return true;
  auto b = v6.to_bytes();
  // Unique local addresses (fc00::/7) and link-local ones (fe80::/10, first bytes fe80 to febf).
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) {
    std::vector<ip::tcp::endpoint> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return out;
    for (auto* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        ip::address_v4::bytes_type b;
        // The bytes are already in network order, which is the order bytes_type expects.
        std::memcpy(b.data(), &sa->sin_addr, 4);
        out.emplace_back(ip::address_v4(b), port);
      } else if (ai->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa->sin6_addr, 16);
        // The scope id names the interface, without which a link-local address cannot be reached.
        out.emplace_back(ip::address_v6(b, sa->sin6_scope_id), port);
      }
    }
    freeaddrinfo(res);
    return out;
  };
}

}  // namespace tamba::core::addrs
