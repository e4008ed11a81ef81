#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "tamba-base/text.hpp"
#include "tamba-core/net/proxy/proxy.hpp"
#include "tamba-core/runtime/rt/cloexec.hpp"
#include "tamba-crypto/encoding.hpp"

namespace tamba::core::proxy {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxConnectAnswer = 8192;

IoError io_error(std::errc kind, std::string text) {
  return IoError{std::make_error_code(kind), std::move(text)};
}
// Keeps the error's own category, so TLS and WebSocket failures are not
// mistaken for operating-system error numbers.
IoError io_error(const boost::system::error_code& ec) {
  return IoError{std::error_code(ec), ec.message()};
}

// Resolves and connects to the addresses in the order returned; the first
// that answers wins, else the last connection error.
asio::awaitable<Result<tcp::socket, IoError>> connect_host(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
  if (rec || results.empty())
    co_return io_error(std::errc::invalid_argument, "could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::socket sock(ex);
    boost::system::error_code opened;
    rt::open_cloexec(sock, entry.endpoint().protocol(), opened);
    auto [cec] = co_await sock.async_connect(entry.endpoint(), kAwait);
    if (!cec) co_return std::move(sock);
    last = cec;
  }
  co_return io_error(last);
}

// "host:port" of a proxy choice; nothing when the port is not a port.
std::optional<std::pair<std::string, std::uint16_t>> split_address(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::pair<std::string, std::uint16_t>{address, 80};
  auto text = std::string_view(address).substr(colon + 1);
  unsigned port = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::pair<std::string, std::uint16_t>{address.substr(0, colon),
                                               static_cast<std::uint16_t>(port)};
}

}  // namespace

std::string target_authority(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("["))
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::string connect_request(std::string_view authority, const std::optional<std::string>& auth) {
  std::string req =
      "CONNECT " + std::string(authority) + " HTTP/1.1\r\nHost: " + std::string(authority) + "\r\n";
  if (auth) req += "Proxy-Authorization: " + *auth + "\r\n";
  req += "\r\n";
  return req;
}

asio::awaitable<Result<tcp::socket, IoError>> open_tunnel(std::string host, std::uint16_t port,
                                                          std::optional<ProxyChoice> choice) {
  if (!choice) co_return co_await connect_host(host, port);

  auto proxy_addr = split_address(choice->address);
  if (!proxy_addr)
    co_return io_error(std::errc::invalid_argument, "could not resolve to any address");
  auto conn = co_await connect_host(proxy_addr->first, proxy_addr->second);
  if (!conn) co_return std::move(conn).error();
  tcp::socket sock = std::move(conn).value();

  std::string authority = target_authority(host, port);
  std::string req = connect_request(authority, choice->authorization);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kAwait);
  if (wec) co_return io_error(wec);

  // One byte at a time: whatever follows the blank line belongs to the tunnel.
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    if (answer.size() >= kMaxConnectAnswer)
      co_return io_error(std::errc::connection_aborted, "the proxy did not answer CONNECT");
    char byte;
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(&byte, 1), kAwait);
    if (rec || rn != 1)
      co_return io_error(std::errc::connection_aborted, "the proxy did not answer CONNECT");
    answer.push_back(byte);
  }
  std::string status_line = utf8_lossy(answer.substr(0, answer.find("\r\n")));
  std::string_view rest = status_line;
  auto skip_ws = [&] {
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
  };
  auto word = [&] {
    skip_ws();
    auto e = std::find_if(rest.begin(), rest.end(),
                          [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    std::string_view w(rest.data(), static_cast<std::size_t>(e - rest.begin()));
    rest.remove_prefix(w.size());
    return w;
  };
  word();
  if (!word().starts_with("2"))
    co_return io_error(std::errc::connection_refused,
                       "the proxy refused " + authority + ": " + status_line);
  co_return std::move(sock);
}

asio::awaitable<Result<WsConnection, IoError>> ws_connect(std::string url,
                                                          std::optional<crypto::TlsConfig> tls) {
  co_return co_await ws_connect(std::move(url), process_proxy_env(), std::move(tls));
}

asio::awaitable<Result<WsConnection, IoError>> ws_connect(std::string url, const ProxyEnv& env,
                                                          std::optional<crypto::TlsConfig> tls) {
  auto choice = select_proxy(url, env);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    co_return io_error(std::errc::invalid_argument, url + ": " + parsed.error().message());
  std::string host(parsed->host());
  if (host.empty()) co_return io_error(std::errc::invalid_argument, url + ": no host");
  std::string scheme(parsed->scheme());
  bool secure = scheme == "wss" || scheme == "https";
  // An empty port text means the default; one beyond 65535 does not parse.
  if (parsed->port_number() == 0 &&
      parsed->port().find_first_not_of('0') != boost::core::string_view::npos)
    co_return io_error(std::errc::invalid_argument, url + ": invalid port number");
  std::uint16_t port = !parsed->port().empty() ? parsed->port_number() : (secure ? 443 : 80);

  auto tunnel = co_await open_tunnel(host, port, choice);
  if (!tunnel) co_return std::move(tunnel).error();
  tcp::socket sock = std::move(tunnel).value();
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);

  std::string bare_host = host;
  if (bare_host.size() > 2 && bare_host.front() == '[')
    bare_host = bare_host.substr(1, bare_host.size() - 2);
  std::string target(parsed->encoded_resource());
  if (target.empty()) target = "/";
  std::string host_header = std::string(parsed->encoded_host_and_port());

  WsConnection out;
  if (!secure) {
    auto ws = std::make_unique<WsPlain>(std::move(sock));
    auto [ec] = co_await ws->async_handshake(out.response, host_header, target, kAwait);
    if (ec) co_return io_error(ec);
    out.ws = std::move(ws);
    co_return std::move(out);
  }

  if (!tls) {
    auto verifier = crypto::relay_certs_verifier({});
    if (!verifier) co_return io_error(std::errc::invalid_argument, verifier.error().message());
    auto config = crypto::relay_tls_config(std::move(verifier).value());
    if (!config) co_return io_error(std::errc::invalid_argument, config.error().message());
    tls = std::move(config).value();
  }
  // The stream library makes its own session from the shared context.
  SSL_CTX_up_ref(tls->native());
  out.tls = std::make_shared<asio::ssl::context>(tls->native());
  auto ws = std::make_unique<WsTls>(boost::beast::tcp_stream(std::move(sock)), *out.tls);
  auto& ssl = ws->next_layer();
  if (auto prepared = crypto::TlsConfig::prepare(ssl.native_handle(), bare_host); !prepared)
    co_return io_error(std::errc::invalid_argument, prepared.error().message());
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) co_return io_error(hec);
  auto [ec] = co_await ws->async_handshake(out.response, host_header, target, kAwait);
  if (ec) co_return io_error(ec);
  out.ws = std::move(ws);
  co_return std::move(out);
}

}  // namespace tamba::core::proxy
