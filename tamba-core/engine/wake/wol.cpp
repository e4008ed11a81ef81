/*
 * Builds wake-on-LAN packets for a computer's interfaces and sends them over UDP. wol_send_logged
 * calls the one-argument wol_send, which opens a broadcast socket and hands it, wrapped as a
 * DatagramSender, to the two-argument one; that sends one packet per MAC address to each
 * destination. The sending loop knows only the DatagramSender interface, so it works with any
 * implementation of it. wol_same_network is separate: it asks the system's routing whether this
 * device is on a target's network.
 */
#include "tamba-core/engine/wake/wol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::wake {
namespace {

constexpr std::string_view kTarget = "tamba_core::wake";

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Reads errno, so it must be called right after the failing call, before another one can change
// it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_in to_sockaddr(std::uint32_t ipv4, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ipv4);
  sa.sin_port = htons(port);
  return sa;
}

class Socket {
 public:
  // A failure here is reported by bind_any, which must therefore run before the descriptor is
  // used.
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  Result<void> bind_any() {
    if (fd_ < 0) return Error(errno_text("socket"));
    const sockaddr_in any = to_sockaddr(INADDR_ANY, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
      return Error(errno_text("bind"));
    return Unit{};
  }

 private:
  int fd_;
};

bool same_prefix(std::uint32_t a, std::uint32_t b, std::uint32_t prefix) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 32 gets its full mask separately. Prefix
  // 20 gives 0xFFFFF000.
  const std::uint32_t mask = prefix >= 32 ? ~0u : ~(~0u >> prefix);
  return (a & mask) == (b & mask);
}

// The local address the system would use to reach `ipv4`; nothing is sent.
std::optional<std::uint32_t> route_source(std::uint32_t ipv4) {
  Socket s;
  if (!s.bind_any()) return std::nullopt;
  const sockaddr_in to = to_sockaddr(ipv4, 9);
  // On a UDP socket connect only fixes the peer and selects a route; getsockname then reveals the
  // source address chosen for it.
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family != AF_INET) return std::nullopt;
  return ntohl(reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr);
}

bool usable_unicast(std::uint32_t a) { return (a >> 24) != 127 && a != 0; }

class UdpSender final : public DatagramSender {
 public:
  explicit UdpSender(Socket& s) : s_(s) {}
  Result<void> send(const Destination& to, std::span<const std::uint8_t> datagram) override {
    const sockaddr_in sa = to_sockaddr(to.ipv4, to.port);
    const ssize_t n = ::sendto(s_.fd(), datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n < 0) return Error(errno_text("sendto"));
    return Unit{};
  }

 private:
  Socket& s_;
};

}  // namespace

bool wol_same_network(const Interfaces& target) {
  for (const auto& itf : target) {
    const auto addr = parse_ipv4(itf.ipv4);
    if (!addr || itf.prefix < 1 || itf.prefix > 30) continue;
    const auto local = route_source(*addr);
    // If the source equals the target address, that address belongs to this device itself and says
    // nothing about a shared network.
    if (local && *local != *addr && same_prefix(*local, *addr, itf.prefix)) return true;
  }
  return false;
}

std::vector<Mac> wol_macs(const Interfaces& target) {
  std::vector<Mac> out;
  auto take = [&](const proto::Bytes& b) {
    if (b.size() != 6) return;
    const auto* p = b.data();
    if (p[0] & 0x01) return;  // group address
    // Ignoring the locally administered bit 0x02, an address of all zeros is no real one: both
    // 00:00:00:00:00:00 and 02:00:00:00:00:00 are refused.
    const bool zero_but_local =
        (p[0] & ~0x02) == 0 && std::all_of(p + 1, p + 6, [](std::uint8_t v) { return v == 0; });
    if (zero_but_local) return;
    Mac m;
    std::copy(p, p + 6, m.begin());
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  // The mac values of all interfaces come before the hw_mac values, and an address found in both
  // is kept once.
  for (const auto& itf : target) take(itf.mac);
  for (const auto& itf : target) take(itf.hw_mac);
  return out;
}

std::vector<Destination> wol_destinations(const Interfaces& target) {
  std::vector<std::uint32_t> addrs;
  auto add = [&](std::uint32_t a) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  };
  for (const auto& itf : target) {
    std::optional<std::uint32_t> a = parse_ipv4(itf.broadcast);
    if (!a) {
      const auto ip = parse_ipv4(itf.ipv4);
      if (ip && itf.prefix != 0) a = itf.prefix >= 32 ? *ip : (*ip | (~0u >> itf.prefix));
    }
    if (a && usable_unicast(*a)) add(*a);
  }
  // The limited broadcast address is added unconditionally, so the destination list is not empty
  // even if no interface address parses.
  add(0xFFFFFFFFu);
  for (const auto& itf : target) {
    const auto ip = parse_ipv4(itf.ipv4);
    if (ip && usable_unicast(*ip)) add(*ip);
  }
  std::vector<Destination> out;
  out.reserve(addrs.size() * 2);
  for (const auto a : addrs) {
    // Every address is tried on both ports, hence the doubled reserve.
    out.push_back({a, 9});
    out.push_back({a, 7});
  }
  return out;
}

MagicPacket wol_magic_packet(const Mac& mac) {
  MagicPacket p;
  std::fill(p.begin(), p.begin() + 6, 0xFF);
  // Six bytes of 0xFF, then the MAC 16 times: 6 + 16 * 6 = 102 bytes, the last copy filling 96 to
  // 101.
  for (int i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + 6 * i);
  return p;
}

Result<std::size_t> wol_send(const Interfaces& target, DatagramSender& sender) {
  const auto macs = wol_macs(target);
  if (macs.empty()) return Error("no MAC address");
  const auto dests = wol_destinations(target);
  std::size_t sent = 0;
  std::optional<Error> last;
  for (const auto& mac : macs) {
    const auto packet = wol_magic_packet(mac);
    for (const auto& d : dests) {
      auto r = sender.send(d, packet);
      if (r)
        ++sent;
      else
        last = std::move(r).error();
    }
  }
  // One success is enough; an error is returned only if every send failed, and then it is the last
  // one. One MAC and three addresses make 1 * 3 * 2 = 6 sends.
  if (sent == 0 && last) return std::move(*last);
  return sent;
}

Result<std::size_t> wol_send(const Interfaces& target) {
  // Checked here as well so that no socket is opened when there is nothing to send.
  if (wol_macs(target).empty()) return Error("no MAC address");
  Socket s;
  if (auto r = s.bind_any(); !r) return std::move(r).error();
  const int on = 1;
  // Without SO_BROADCAST the system refuses sends to broadcast addresses.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return Error(errno_text("setsockopt"));
  UdpSender sender(s);
  return wol_send(target, sender);
}

// Takes its own copy of the interfaces, so the caller's list need not outlive the call. The
// outcome goes only to the log.
void wol_send_logged(Interfaces target) {
  auto r = wol_send(target);
  if (r)
    log::info(kTarget, "wake-on-LAN packets sent", {{"count", *r}});
  else
    log::warn(kTarget, "wake-on-LAN from here failed: " + r.error().message());
}

}  // namespace tamba::core::wake
