/*
 * Performs the JSON requests of one device to the rendezvous service and holds the state that
 * other tasks read from it. Authenticated calls go through ensure_token, which reuses the stored
 * token or has fetch_token obtain one, registering the device if the service does not know it.
 * exchange sends every request and drops a token that the service rejects. mu_ guards the access
 * code, HTTP client, token, links and endpoint and is not held across a co_await; a separate
 * channel slot keeps token fetches one at a time.
 */
#include "tamba-core/service/server/client.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tamba-base/http_status.hpp"
#include "tamba-base/percent.hpp"
#include "tamba-base/text.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/server/address.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::server {
namespace {

namespace json = boost::json;
constexpr std::string_view kTarget = "tamba_core::server";

std::string b64url(std::span<const std::uint8_t> bytes) {
  return crypto::base64_encode(bytes, crypto::Base64::url_unpadded);
}

// Accepts any JSON value, including the null left by an empty or unreadable body, and returns null
// unless the key holds a string.
const json::string* string_at(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return nullptr;
  const auto* m = o->if_contains(key);
  return m != nullptr ? m->if_string() : nullptr;
}

// Waits for the slot's lock; the guard gives it back.
class SlotGuard {
 public:
  // Does not take the lock itself: the unit must have been sent into the channel just before, as
  // ensure_token does.
  explicit SlotGuard(rt::Receiver<tamba::Unit>* rx) : rx_(rx) {}
  // Taking the unit out frees the slot on every way out of the coroutine, early returns included.
  ~SlotGuard() { (void)rx_->try_recv(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  rt::Receiver<tamba::Unit>* rx_;
};

}  // namespace

std::shared_ptr<http::HttpClient> server_http_client_build(
    std::string_view access_code, std::optional<std::string> trusted_roots_pem) {
  http::HttpOptions options;
  options.trusted_roots_pem = std::move(trusted_roots_pem);
  std::string_view code = trim_space(access_code);
  // A code that cannot be a header value is left out, and the client is built without the header.
  if (!code.empty() && http::valid_header_value(code))
    options.default_headers.push_back("X-Quorlet-Access: " + std::string(code));
  return http::HttpClient::create(std::move(options));
}

ServerResult<json::value> server_decode_response(const http::HttpResponse& response) {
  json::error_code ec;
  json::value body = response.body.empty() ? json::value() : json::parse(response.body, ec);
  // An unreadable body counts as null, not as an error of its own. A 2xx reply with such a body
  // still succeeds, and a 502 with an HTML page becomes code "error" with status 502.
  if (ec) body = nullptr;
  if (response.status >= 200 && response.status <= 299) return body;
  ServiceError error;
  const json::string* code = string_at(body, "error");
  error.code = code != nullptr ? std::string(*code) : "error";
  if (const auto* m = string_at(body, "message")) error.message = std::string(*m);
  if (const auto* r = string_at(body, "reason")) error.reason = std::string(*r);
  error.status = response.status;
  return ServerError(std::move(error));
}

std::shared_ptr<ServerClient> ServerClient::create(
    std::string_view base, std::string_view access_code, crypto::DeviceIdentity identity,
    std::uint32_t mode, DeviceDescription description, ServerClientOptions options,
    std::shared_ptr<void> extension) {
  std::shared_ptr<ServerClient> client(new ServerClient());
  // Request paths begin with "/", so the base must not end with one.
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  client->base_ = std::string(b);
  client->kind_ = mode == 3 ? 3 : 2;
  client->identity_ = std::move(identity);
  client->description_ = std::move(description);
  client->options_ = std::move(options);
  client->extension_ = std::move(extension);
  // Has to follow the assignment of options_, because it builds the HTTP client with the trusted
  // roots from there. Until this call http_ is not set.
  client->set_access_code(access_code);
  if (client->base_.rfind("http://", 0) == 0)
    log::warn(kTarget, "the rendezvous service is reached without TLS (local network only)");
  return client;
}

std::string ServerClient::access_code() const {
  std::lock_guard lk(mu_);
  return access_code_;
}

// The result starts with "&" and so fits only a URL that already has a query; without a code it is
// empty.
std::string ServerClient::access_query() const {
  std::string code = access_code();
  if (code.empty()) return {};
  return "&access=" + percent_encode_component(code);
}

void ServerClient::set_access_code(std::string_view code) {
  std::string trimmed(trim_space(code));
  // The client is built outside the lock, then code and client are replaced together, so the
  // stored pair always matches. Requests already running keep the old client through their own
  // shared_ptr.
  auto http = server_http_client_build(trimmed, options_.trusted_roots_pem);
  std::lock_guard lk(mu_);
  access_code_ = std::move(trimmed);
  http_ = std::move(http);
}

std::shared_ptr<http::HttpClient> ServerClient::http() const {
  std::lock_guard lk(mu_);
  return http_;
}

std::int64_t ServerClient::now_seconds() const {
  return static_cast<std::int64_t>(clock().now_ms() / 1000);
}

rt::Task<ServerResult<json::value>> ServerClient::exchange(std::string method, std::string path,
                                                           std::optional<json::value> body,
                                                           std::optional<std::string> token) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = base_ + path;
  request.headers.push_back(std::string("accept-language: ") +
                            (i18n::i18n_current_lang() == i18n::Lang::zh ? "zh" : "en"));
  if (body) {
    request.headers.emplace_back("content-type: application/json");
    request.body = json::serialize(*body);
  }
  if (token) request.headers.push_back("authorization: Bearer " + *token);
  auto http = this->http();
  auto reply = co_await http->send(std::move(request));
  if (!reply) {
    auto error = std::move(reply).error().context(i18n::ctx_server_unreachable_text(base_));
    log::debug(kTarget, "service request failed", {{"path", redact_query_secrets(path)}});
    co_return ServerError(std::move(error));
  }
  auto decoded = server_decode_response(*reply);
  // Only a 401 with code "unauthorized" discards the token, and only for a request that carried
  // one. The request is not repeated: the caller gets the error, and the next call fetches a fresh
  // token.
  if (!decoded.ok() && token) {
    const ServiceError* s = decoded.error().service();
    if (s != nullptr && s->status == http_status::kUnauthorized && s->code == "unauthorized")
      forget_token(*token);
  }
  co_return decoded;
}

void ServerClient::forget_token(const std::string& failed) {
  std::lock_guard lk(mu_);
  // Another task may have stored a fresh token meanwhile: keep that one.
  if (token_ && crypto::ct_equal(crypto::as_bytes(*token_), crypto::as_bytes(failed)))
    token_.reset();
}

// Unlike forget_token, drops whatever is stored. A request that already has its copy of the token
// goes on with it.
void ServerClient::clear_token() {
  std::lock_guard lk(mu_);
  token_.reset();
}

// Leaves the token to the caller. fetch_token depends on this: going through call would enter
// ensure_token again and wait for the slot it already holds.
rt::Task<ServerResult<json::value>> ServerClient::post_json(std::string path, json::value body,
                                                            std::optional<std::string> token) {
  co_return co_await exchange("POST", std::move(path), std::move(body), std::move(token));
}

rt::Task<ServerResult<json::value>> ServerClient::get(std::string path) {
  co_return co_await call("GET", std::move(path), std::nullopt);
}

rt::Task<ServerResult<json::value>> ServerClient::call(std::string method, std::string path,
                                                       std::optional<json::value> body) {
  auto token = co_await ensure_token();
  if (!token) co_return std::move(token).error();
  co_return co_await exchange(std::move(method), std::move(path), std::move(body),
                              std::move(*token));
}

json::object ServerClient::token_request_body() const {
  std::string id = crypto::identity_device_id(identity_);
  // Read once, because the signed message and the "ts" field must carry the same number for the
  // signature to match.
  std::int64_t ts = now_seconds();
  std::string message = std::string(kTokenLabel) + id + "|" + std::to_string(ts);
  auto sig = crypto::identity_sign(identity_, crypto::as_bytes(message));
  json::object o;
  o["device_id"] = id;
  o["ts"] = ts;
  o["sig"] = b64url(sig);
  o["mode"] = description_.mode;
  o["os_version"] = description_.os_version;
  o["app_version"] =
      description_.app_version.empty() ? std::string(kLibraryVersion) : description_.app_version;
  o["edition"] = description_.edition;
  o["test"] = description_.test;
  return o;
}

json::object ServerClient::registration_body() const {
  auto keys = crypto::identity_public_keys(identity_);
  auto binding = crypto::identity_sign_binding(identity_);
  json::object o;
  o["ed25519"] = b64url(keys.ed25519);
  o["x25519"] = b64url(keys.x25519);
  o["binding_sig"] = b64url(binding);
  o["kind"] = kind_;
  o["platform"] = platform();
  o["mode"] = description_.mode;
  o["os_version"] = description_.os_version;
  o["app_version"] =
      description_.app_version.empty() ? std::string(kLibraryVersion) : description_.app_version;
  o["edition"] = description_.edition;
  o["test"] = description_.test;
  return o;
}

rt::Task<ServerResult<std::string>> ServerClient::ensure_token() {
  // Callers arriving together queue here. The first fetches the token, and the others find it
  // stored when their turn comes, so a burst leads to one fetch.
  co_await token_lock_.first.send(tamba::Unit{});
  SlotGuard guard(&token_lock_.second);
  {
    // The block releases mu_ before fetch_token suspends; a std::mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another.
    std::lock_guard lk(mu_);
    // A token is reused only while more than the margin remains; with exactly the margin left, a
    // new one is fetched.
    if (token_ && now_seconds() + kTokenMarginSeconds < expires_at_) co_return *token_;
  }
  co_return co_await fetch_token();
}

// Expects the caller to hold the token slot. A 404 is taken to mean that the device is not
// registered: it registers and asks once more, and a second 404 is returned as the error.
rt::Task<ServerResult<std::string>> ServerClient::fetch_token() {
  auto reply = co_await post_json("/v1/token", token_request_body(), std::nullopt);
  if (!reply && reply.error().service() != nullptr &&
      reply.error().service()->status == http_status::kNotFound) {
    auto registered = co_await post_json("/v1/register", registration_body(), std::nullopt);
    if (!registered) co_return std::move(registered).error();
    // The body is built again, so it has a current timestamp and a signature over it.
    reply = co_await post_json("/v1/token", token_request_body(), std::nullopt);
  }
  if (!reply) co_return std::move(reply).error();
  const json::string* token = string_at(*reply, "token");
  if (token == nullptr) co_return ServerError::text("no token");
  // One hour from now is the fallback when "expires_at" is missing, is not an integer or does not
  // fit in int64.
  std::int64_t expires = now_seconds() + 3600;
  if (const auto* o = reply->if_object()) {
    if (const auto* e = o->if_contains("expires_at")) {
      if (e->is_int64())
        expires = e->get_int64();
      else if (e->is_uint64() && e->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        expires = static_cast<std::int64_t>(e->get_uint64());
    }
  }
  std::string value(*token);
  std::lock_guard lk(mu_);
  token_ = value;
  expires_at_ = expires;
  co_return value;
}

// Returns the stored token without looking at its expiry, so it may have run out; the caller gets
// the time to judge that.
std::optional<std::pair<std::string, std::int64_t>> ServerClient::token_slot() const {
  std::lock_guard lk(mu_);
  if (!token_) return std::nullopt;
  return std::make_pair(*token_, expires_at_);
}

bool ServerClient::publish_links(std::vector<LinkEntry> links) {
  // Sorted and without duplicates, the same links in a different order do not count as a change.
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  std::lock_guard lk(mu_);
  for (auto& entry : links) {
    for (const auto& old : links_) {
      if (old.first != entry.first || old.second != entry.second) continue;
      bool same_zero = (old.number == 0) == (entry.number == 0);
      // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
      std::uint32_t diff =
          old.number > entry.number ? old.number - entry.number : entry.number - old.number;
      // Small movements keep the published number: 100 to 115 stays 100 (15 is under 20), 400 to
      // 480 stays 400 (80 is under a quarter), 400 to 500 is published. A change between zero and
      // non-zero always passes. The comparison is with the published number, so slow drift adds up
      // and gets through in the end.
      if (same_zero && (diff < 20 || diff < old.number / 4)) entry.number = old.number;
      break;
    }
  }
  if (links == links_) return false;
  links_ = std::move(links);
  ++links_version_;
  // Raised after list and version are stored and with mu_ still held, so a task that wakes and
  // calls links() gets the new pair.
  control_->links_changed.raise();
  return true;
}

// List and version are copied under one lock, so the version belongs to exactly this list.
std::pair<std::vector<LinkEntry>, std::uint64_t> ServerClient::links() const {
  std::lock_guard lk(mu_);
  return {links_, links_version_};
}

void ServerClient::publish_endpoint(std::string first, std::string second) {
  std::lock_guard lk(mu_);
  std::pair<std::string, std::string> next{std::move(first), std::move(second)};
  // Publishing the same pair again leaves the version alone and raises no event.
  if (next == endpoint_) return;
  endpoint_ = std::move(next);
  ++endpoint_version_;
  control_->endpoint_changed.raise();
}

std::pair<std::pair<std::string, std::string>, std::uint64_t> ServerClient::endpoint() const {
  std::lock_guard lk(mu_);
  return {endpoint_, endpoint_version_};
}

}  // namespace tamba::core::server
