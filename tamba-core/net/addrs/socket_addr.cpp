/*
 * Parses an IP address with a port without any name lookup. The first character picks the form: a
 * bracket means IPv6, anything else must be IPv4 with a single colon. Both forms then share the
 * port check, and the address itself is left to Boost.Asio.
 */
#include "tamba-core/net/addrs/socket_addr.hpp"

#include <string>

namespace tamba::core::addrs {
namespace ip = boost::asio::ip;

std::optional<IpPort> socket_addr_parse(std::string_view text, SocketAddrRules rules) {
  const bool bracketed = !text.empty() && text.front() == '[';
  std::string_view host, port;
  if (bracketed) {
    const auto close = text.find(']');
    // substr at the very end gives empty text, so "[::1]" without a port is refused here.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }

  // The length limit keeps number within 99999, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 65535 || (number == 0 && !rules.port_zero)) return std::nullopt;

  boost::system::error_code ec;
  IpPort out;
  out.port = static_cast<std::uint16_t>(number);
  if (bracketed) {
    if (!rules.zone && host.find('%') != std::string_view::npos) return std::nullopt;
    out.ip = ip::make_address_v6(std::string(host), ec);
  } else {
    out.ip = ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return out;
}

}  // namespace tamba::core::addrs
