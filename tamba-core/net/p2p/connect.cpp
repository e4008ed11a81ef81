#include "tamba-core/net/p2p/connect.hpp"

#include "tamba-core/net/addrs/route.hpp"
namespace tamba::core::p2p {
namespace ip = boost::asio::ip;

namespace {
bool lan_address(const ip::address& a) {
  if (a.is_v4()) {
    const auto v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
           (v >> 16) == (169u << 8 | 254);
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return lan_address(ip::make_address_v4(ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}
}  // namespace

rt::Task<tamba::Result<AcceptedLink>> p2p_connect(std::shared_ptr<Endpoint> endpoint,
                                                  PeerAddr peer) {
  std::string alpn(kAlpn);
  auto conn = co_await endpoint->connect(std::move(peer), std::move(alpn));
  if (!conn) co_return std::move(conn).error();
  auto stream = co_await (*conn)->open_bi();
  if (!stream) co_return std::move(stream).error();
  co_return p2p_link_record(std::move(*conn), std::move(*stream));
}

std::string p2p_route_kind(const std::vector<PathInfo>& paths) {
  for (const auto& p : paths) {
    if (!p.selected) continue;
    if (!p.ip) return std::string(addrs::route::kRelay);
    return std::string(lan_address(p.ip->address()) ? addrs::route::kLan : addrs::route::kDirect);
  }
  return std::string(addrs::route::kRelay);
}

}  // namespace tamba::core::p2p
