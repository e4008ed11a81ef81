// Addresses people type for a computer (manual addresses), their normalised
// form, turning them into socket addresses, and the route words.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tamba::core::addrs {

inline constexpr std::uint16_t kDefaultPort = 47821;
inline constexpr std::size_t kMaxManualAddrs = 8;

// Host and optional port text of a (normalised) manual address.
struct HostPort {
  std::string host;
  std::optional<std::string> port;
};

enum class HostKind { ipv4, ipv6, name };

struct Host {
  HostKind kind;
  std::string text;             // canonical address text or lower-cased name
  boost::asio::ip::address ip;  // set for ipv4 / ipv6
};

std::optional<std::string> manual_addr_parse(std::string_view text);
std::optional<HostPort> addr_bracketed_parse(std::string_view text);
std::optional<Host> addr_host_port_split(std::string_view host);
std::optional<std::uint16_t> port_number_parse(std::string_view text);

// The stored comma-joined list: normalised, invalid entries skipped,
// duplicates dropped, at most eight.
std::vector<std::string> manual_addr_list_read(std::string_view stored);
std::string manual_addr_list_join(const std::vector<std::string>& list);

bool ip_is_local(const boost::asio::ip::address& ip);

// Blocking name lookup; runs on the blocking pool. Tests replace it.
using Resolver = std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& host,
                                                                           std::uint16_t port)>;
Resolver system_resolver();

struct ResolveOptions {
  Resolver resolver = system_resolver();
  std::chrono::milliseconds timeout{2000};
  std::size_t max_answers = 4;
};

// The candidate list: manual entries in order, then the known addresses,
// without duplicates.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> addrs_try_manual(
    std::vector<std::string> manual, std::vector<boost::asio::ip::tcp::endpoint> known,
    ResolveOptions options = {});

}  // namespace tamba::core::addrs
