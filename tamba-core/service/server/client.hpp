// The shared client of the rendezvous service: base address, access code,
// one HTTP connection pool, the device identity and description, and the
// cached bearer token. Every authenticated call first makes sure of a token
// that stays valid for at least five more minutes, registering the device
// when the service does not know it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/http/http.hpp"
#include "tamba-core/service/server/service_error.hpp"
#include "tamba-core/service/server/signal.hpp"
#include "tamba-crypto/lib.hpp"

namespace tamba::core::server {

inline constexpr std::string_view kLibraryVersion = "1.1.27";
inline constexpr std::string_view kTokenLabel = "quorlet/token/v1|";
inline constexpr std::int64_t kTokenMarginSeconds = 300;

struct DeviceDescription {
  std::string mode;
  std::string os_version;
  std::string app_version;  // empty: the library's own version
  std::string edition;
  bool test = false;
};

// What a link entry of the announcement holds is the client engine's affair.
struct LinkEntry {
  std::string first, second;
  std::uint32_t number = 0;
  auto operator<=>(const LinkEntry&) const = default;
};

// A relay's QUIC side as the service lists it; `cert` is the relay's own
// certificate digest, which pins it.
struct QuicRelay {
  std::string url, ticket;
  std::uint16_t port = 0;
  std::string cert;
  bool operator==(const QuicRelay&) const = default;
};

// Settings that are not the service's: the clock tokens are judged by, and
// extra trusted roots for a service with its own authority.
struct ServerClientOptions {
  rt::Clock* clock = &rt::system_clock();
  std::optional<std::string> trusted_roots_pem;
  // The jitter of back-offs.
  rt::Random* random = &rt::system_random();
  // The device's QUIC endpoint, handed the service's QUIC relays before
  // every timing of the relays; none: the device has no endpoint.
  std::function<rt::Task<>(std::vector<QuicRelay>)> quic_relays{};
  // That endpoint's id text once it is bound, so the relay list can be
  // asked for it; empty before.
  std::function<std::string()> quic_endpoint_id{};
};

// What the client engine and the control connection share through the
// client: wake-ups, the sleep reason, and when the service was last heard.
struct ControlShared {
  Notify reconnect;        // connect again now
  Notify sleep_delivered;  // the "sleeping" frame went out
  Notify links_changed;
  Notify endpoint_changed;
  Notify remeasure;  // time the relays again
  Watched<std::string> sleep_reason;
  std::atomic<bool> slow_retry{false};
  std::atomic<std::uint64_t> last_heard_ms{0};
  // Delay of the first relay timing after the task starts.
  std::optional<rt::Clock::Duration> rtt_start_delay;
};

class ServerClient {
 public:
  static std::shared_ptr<ServerClient> create(std::string_view base, std::string_view access_code,
                                              crypto::DeviceIdentity identity, std::uint32_t mode,
                                              DeviceDescription description,
                                              ServerClientOptions options = {},
                                              std::shared_ptr<void> extension = nullptr);

  const std::string& base() const noexcept { return base_; }
  std::string_view platform() const noexcept { return "linux"; }
  std::uint32_t kind() const noexcept { return kind_; }
  const crypto::DeviceIdentity& identity() const noexcept { return identity_; }
  const DeviceDescription& description() const noexcept { return description_; }
  const std::shared_ptr<void>& extension() const noexcept { return extension_; }
  rt::Clock& clock() const noexcept { return *options_.clock; }
  rt::Random& random() const noexcept { return *options_.random; }
  const std::optional<std::string>& trusted_roots_pem() const noexcept {
    return options_.trusted_roots_pem;
  }
  const std::function<rt::Task<>(std::vector<QuicRelay>)>& quic_relays() const noexcept {
    return options_.quic_relays;
  }
  std::string quic_endpoint_id() const {
    return options_.quic_endpoint_id ? options_.quic_endpoint_id() : std::string();
  }
  ControlShared& control() const noexcept { return *control_; }
  // Empties the slot whatever it holds (a refused control upgrade).
  void clear_token();
  std::string access_code() const;
  // "&access=<percent-encoded code>", or empty without a code.
  std::string access_query() const;
  // Trims, stores and rebuilds the HTTP client.
  void set_access_code(std::string_view code);
  std::shared_ptr<http::HttpClient> http() const;

  // One exchange; a token, when given, is sent as the bearer.
  rt::Task<ServerResult<boost::json::value>> exchange(std::string method, std::string path,
                                                      std::optional<boost::json::value> body,
                                                      std::optional<std::string> token);
  rt::Task<ServerResult<boost::json::value>> post_json(std::string path, boost::json::value body,
                                                       std::optional<std::string> token);
  // Authenticated GET.
  rt::Task<ServerResult<boost::json::value>> get(std::string path);
  // Authenticated exchange: the token first, then the call.
  rt::Task<ServerResult<boost::json::value>> call(std::string method, std::string path,
                                                  std::optional<boost::json::value> body);
  rt::Task<ServerResult<std::string>> ensure_token();

  // The slot as it is now (token, expires_at), for checks.
  std::optional<std::pair<std::string, std::int64_t>> token_slot() const;

  // Sorts, removes duplicates and offers the list; true when the announced
  // list changed (readers are woken only then).
  bool publish_links(std::vector<LinkEntry> links);
  std::pair<std::vector<LinkEntry>, std::uint64_t> links() const;
  void publish_endpoint(std::string first, std::string second);
  std::pair<std::pair<std::string, std::string>, std::uint64_t> endpoint() const;

  boost::json::object token_request_body() const;
  boost::json::object registration_body() const;

 private:
  ServerClient() = default;
  std::int64_t now_seconds() const;
  rt::Task<ServerResult<std::string>> fetch_token();
  void forget_token(const std::string& failed);

  std::string base_;
  std::uint32_t kind_ = 2;
  crypto::DeviceIdentity identity_ = crypto::identity_generate();
  DeviceDescription description_;
  ServerClientOptions options_;
  std::shared_ptr<void> extension_;
  std::unique_ptr<ControlShared> control_ = std::make_unique<ControlShared>();

  mutable std::mutex mu_;  // guards the fields below
  std::string access_code_;
  std::shared_ptr<http::HttpClient> http_;
  std::optional<std::string> token_;
  std::int64_t expires_at_ = 0;
  std::vector<LinkEntry> links_;
  std::uint64_t links_version_ = 0;
  std::pair<std::string, std::string> endpoint_;
  std::uint64_t endpoint_version_ = 0;

  // One token refresh at a time: a bounded channel of one used as the
  // async lock of the slot.
  std::pair<rt::BoundedSender<tamba::Unit>, rt::Receiver<tamba::Unit>> token_lock_ =
      rt::bounded_channel<tamba::Unit>(1);
};

// The HTTP client every service call uses: 10 s, and the access header when
// the trimmed code is a valid, non-empty header value.
std::shared_ptr<http::HttpClient> server_http_client_build(
    std::string_view access_code, std::optional<std::string> trusted_roots_pem = std::nullopt);

// The reply of an exchange as JSON or a service error.
ServerResult<boost::json::value> server_decode_response(const http::HttpResponse& response);

}  // namespace tamba::core::server
