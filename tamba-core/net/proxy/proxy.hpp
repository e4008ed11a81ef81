// The outbound proxy for relay and rendezvous connections, taken from the
// process environment (read once), and the WebSocket connector that tunnels
// through it with HTTP CONNECT.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tamba-base/error.hpp"
#include "tamba-crypto/tls.hpp"

namespace tamba::core::proxy {

struct ProxyChoice {
  std::string address;                       // host ":" port
  std::optional<std::string> authorization;  // "Basic ..." header value
  bool operator==(const ProxyChoice&) const = default;
};

// The proxy settings of the environment, as read once per process.
struct ProxyEnv {
  std::optional<std::string> all, http, https, no_proxy;
  bool cgi = false;  // REQUEST_METHOD set: no proxy at all

  // Reads the variables, upper-case name of each pair first.
  static ProxyEnv from_environment();
  // Which proxy URL the environment names for this http/https URL.
  std::optional<std::string> lookup(std::string_view scheme, std::string_view host) const;
};

// The process-wide environment snapshot, read on first use.
const ProxyEnv& process_proxy_env();

std::optional<ProxyChoice> select_proxy(std::string_view url);
std::optional<ProxyChoice> select_proxy(std::string_view url, const ProxyEnv& env);
std::string proxy_url(const ProxyChoice& choice);

// An I/O failure with the operating system's error kind and a text.
struct IoError {
  std::error_code code;
  std::string text;
  bool operator==(const IoError&) const = default;
};

using WsPlain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using WsTls = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

struct WsConnection {
  // Keeps the TLS context alive as long as the stream that uses it.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::variant<std::unique_ptr<WsPlain>, std::unique_ptr<WsTls>> ws;
  boost::beast::http::response<boost::beast::http::string_body> response;
};

// The authority for the CONNECT line: bare IPv6 hosts get brackets.
std::string target_authority(std::string_view host, std::uint16_t port);
std::string connect_request(std::string_view authority, const std::optional<std::string>& auth);

// Opens a TCP stream to host:port, through the proxy when one is given.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, IoError>> open_tunnel(
    std::string host, std::uint16_t port, std::optional<ProxyChoice> choice);

// Opens a WebSocket for a ws or wss URL. `tls` is used for wss; without it
// the standard verification against the built-in public roots applies.
boost::asio::awaitable<Result<WsConnection, IoError>> ws_connect(
    std::string url, std::optional<crypto::TlsConfig> tls = std::nullopt);
boost::asio::awaitable<Result<WsConnection, IoError>> ws_connect(
    std::string url, const ProxyEnv& env, std::optional<crypto::TlsConfig> tls);

}  // namespace tamba::core::proxy
