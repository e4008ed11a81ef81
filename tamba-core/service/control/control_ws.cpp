/*
 * Opens, reads, writes and closes WebSocket connections over either a plain or a TLS stream.
 * ws_open checks the address, gets a TCP socket through open_tunnel, adds TLS for wss and then
 * performs the upgrade, handing back a WsConnection whose variant holds the stream. The other ws_
 * functions pick the stream type from that variant, and the connection must outlive every
 * operation started on it. A refused upgrade stays distinct from a transport error, so that
 * upgrade_refusal_error can turn it into a service error.
 */
#include "tamba-core/service/control/control_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

namespace tamba::core::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using core::proxy::WsConnection;
// Makes the awaited operations return their error code as the first tuple element instead of
// throwing it, which is why the calls below unpack [ec] or [e, n].
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

WsOpenError fail(std::string text) { return tamba::Error(std::move(text)); }

template <class Ws>
tamba::Result<void, WsOpenError> handshake_result(beast::error_code ec, const Ws&,
                                                  const websocket::response_type& response) {
  if (!ec) return {};
  if (response.result_int() != 0)
    return WsOpenError(
        UpgradeRefused{static_cast<std::uint16_t>(response.result_int()), response.body()});
  return fail(ec.message());
}

}  // namespace

// The status is kept in every case. A body of {"error":"gone","message":"Bye"} gives code "gone"
// and message "Bye"; a body that isn't a JSON object leaves code "error" and an empty message.
server::ServerError upgrade_refusal_error(const UpgradeRefused& r) {
  json::error_code ec;
  auto body = json::parse(r.body, ec);
  server::ServiceError e;
  e.code = "error";
  e.status = r.status;
  if (!ec && body.is_object()) {
    if (const auto* c = body.get_object().if_contains("error"); c != nullptr && c->is_string())
      e.code = std::string(c->get_string());
    if (const auto* m = body.get_object().if_contains("message"); m != nullptr && m->is_string())
      e.message = std::string(m->get_string());
  }
  return server::ServerError(std::move(e));
}

// Without a PEM text, roots stays null when it reaches the verifier. A PEM that can't be read is
// returned as an error and does not fall back to other roots.
tamba::Result<crypto::TlsConfig> service_tls_config(
    const std::optional<std::string>& trusted_roots_pem) {
  std::shared_ptr<const crypto::RootStore> roots;
  if (trusted_roots_pem) {
    auto store = crypto::RootStore::from_pem(*trusted_roots_pem);
    if (!store) return std::move(store).error();
    roots = std::move(store).value();
  }
  auto verifier = crypto::relay_certs_verifier({}, roots);
  if (!verifier) return std::move(verifier).error();
  return crypto::relay_tls_config(std::move(verifier).value());
}

// Both strings and the TLS settings are taken by value, so they live in the coroutine across its
// suspensions.
rt::Task<tamba::Result<WsConnection, WsOpenError>> ws_open(std::string url,
                                                           std::optional<crypto::TlsConfig> tls) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail("not a WebSocket address");
  std::string scheme(parsed->scheme());
  bool secure = scheme == "wss";
  if (!secure && scheme != "ws") co_return fail("not a WebSocket address");
  std::string host(parsed->host());
  if (host.empty()) co_return fail("no host in the WebSocket address");
  std::uint16_t port = !parsed->port().empty() ? parsed->port_number() : (secure ? 443 : 80);
  if (port == 0) co_return fail("invalid port number");
  auto tunnel = co_await core::proxy::open_tunnel(host, port, core::proxy::select_proxy(url));
  if (!tunnel) co_return fail(tunnel.error().text);
  asio::ip::tcp::socket sock = std::move(tunnel).value();
  beast::error_code ignored;
  // Lets small frames leave at once instead of being held back to be joined with later ones.
  // Failure only costs delay, so the error is dropped.
  sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  std::string bare_host = host;
  // An IPv6 host such as "[::1]" is written with brackets in a URL, but TLS needs the bare "::1".
  // The Host header keeps the brackets.
  if (bare_host.size() > 2 && bare_host.front() == '[')
    bare_host = bare_host.substr(1, bare_host.size() - 2);
  std::string target(parsed->encoded_resource());
  if (target.empty()) target = "/";
  std::string host_header(parsed->encoded_host_and_port());

  WsConnection out;
  if (!secure) {
    auto ws = std::make_unique<core::proxy::WsPlain>(std::move(sock));
    auto [ec] = co_await ws->async_handshake(out.response, host_header, target, kAwait);
    if (auto r = handshake_result(ec, *ws, out.response); !r) co_return std::move(r).error();
    out.ws = std::move(ws);
    co_return std::move(out);
  }
  if (!tls) {
    auto config = service_tls_config(std::nullopt);
    if (!config) co_return fail(config.error().message());
    tls = std::move(config).value();
  }
  // The asio context built next takes ownership of the pointer and frees it when destroyed. The
  // extra reference pays for that; without it, the context and the TlsConfig would both release
  // the same one.
  SSL_CTX_up_ref(tls->native());
  out.tls = std::make_shared<asio::ssl::context>(tls->native());
  auto ws = std::make_unique<core::proxy::WsTls>(beast::tcp_stream(std::move(sock)), *out.tls);
  auto& ssl = ws->next_layer();
  // Must come before the TLS handshake, which uses whatever is set on this SSL handle.
  if (auto prepared = crypto::TlsConfig::prepare(ssl.native_handle(), bare_host); !prepared)
    co_return fail(prepared.error().message());
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) co_return fail(hec.message());
  auto [ec] = co_await ws->async_handshake(out.response, host_header, target, kAwait);
  if (auto r = handshake_result(ec, *ws, out.response); !r) co_return std::move(r).error();
  out.ws = std::move(ws);
  co_return std::move(out);
}

// Waits for one whole message, however many frames it came in. Beast allows only one read at a
// time on a stream, so the next call must wait for this one.
rt::Task<tamba::Result<std::optional<WsMessage>>> ws_read(WsConnection& conn) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool text = false;
  if (auto* plain = std::get_if<std::unique_ptr<core::proxy::WsPlain>>(&conn.ws)) {
    auto [e, n] = co_await (*plain)->async_read(buffer, kAwait);
    ec = e;
    text = (*plain)->got_text();
  } else {
    auto& tls = std::get<std::unique_ptr<core::proxy::WsTls>>(conn.ws);
    auto [e, n] = co_await tls->async_read(buffer, kAwait);
    ec = e;
    // Describes the message just read, so it is asked for only after the read has completed.
    text = tls->got_text();
  }
  // A closing handshake and a bare end of stream both count as a normal end and give an empty
  // optional; other errors are returned as such.
  if (ec == websocket::error::closed || ec == asio::error::eof)
    co_return std::optional<WsMessage>();
  if (ec) co_return tamba::Error(ec.message());
  co_return std::optional<WsMessage>(WsMessage{text, beast::buffers_to_string(buffer.data())});
}

// The data is owned by the coroutine, which keeps the buffer valid until the write completes. The
// text flag stays set on the stream, so it is set again before each write. Writes must not
// overlap.
rt::Task<tamba::Result<void>> ws_write(WsConnection& conn, std::string data, bool text) {
  beast::error_code ec;
  if (auto* plain = std::get_if<std::unique_ptr<core::proxy::WsPlain>>(&conn.ws)) {
    (*plain)->text(text);
    auto [e, n] = co_await (*plain)->async_write(asio::buffer(data), kAwait);
    ec = e;
  } else {
    auto& tls = std::get<std::unique_ptr<core::proxy::WsTls>>(conn.ws);
    tls->text(text);
    auto [e, n] = co_await tls->async_write(asio::buffer(data), kAwait);
    ec = e;
  }
  if (ec) co_return tamba::Error(ec.message());
  co_return tamba::Result<void>();
}

// Sends a normal close and waits for the peer's answer; the outcome is discarded because the
// connection is finished either way.
rt::Task<> ws_close(WsConnection& conn) {
  if (auto* plain = std::get_if<std::unique_ptr<core::proxy::WsPlain>>(&conn.ws)) {
    (void)co_await (*plain)->async_close(websocket::close_code::normal, kAwait);
  } else {
    (void)co_await std::get<std::unique_ptr<core::proxy::WsTls>>(conn.ws)->async_close(
        websocket::close_code::normal, kAwait);
  }
}

void ws_shutdown(WsConnection& conn) noexcept {
  std::visit(
      [](auto& ws) {
        // The variant may hold a null pointer when no stream was stored. Only the socket is
        // closed; the stream object stays, since pending operations still refer to it.
        if (!ws) return;
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      },
      conn.ws);
}

}  // namespace tamba::core::control
