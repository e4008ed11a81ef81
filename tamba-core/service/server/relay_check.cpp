#include "tamba-core/service/server/relay_check.hpp"

#include <boost/json/parse.hpp>

#include "tamba-core/service/server/address.hpp"
#include "tamba-core/service/server/client.hpp"

namespace tamba::core::server {

rt::Task<std::optional<std::string>> check_relay_server_task(
    std::string url, std::string access_code, std::optional<std::string> trusted_roots_pem) {
  auto http = server_http_client_build(access_code, std::move(trusted_roots_pem));
  http::HttpRequest request;
  request.url = trim_base_address(url) + "/v1/access";
  auto reply = co_await http->send(std::move(request));
  if (!reply) co_return std::string("unreachable");
  boost::json::error_code ec;
  auto body = boost::json::parse(reply->body, ec);
  std::optional<std::string> code;
  bool ok = false;
  if (!ec && body.is_object()) {
    const auto& o = body.get_object();
    if (const auto* e = o.if_contains("error"); e != nullptr && e->is_string())
      code = std::string(e->get_string());
    if (const auto* k = o.if_contains("ok"); k != nullptr && k->is_bool()) ok = k->get_bool();
  }
  if (reply->status >= 200 && reply->status <= 299 && ok) co_return std::nullopt;
  if (code == "access_code_wrong" || code == "access_code_required") co_return code;
  co_return std::string("unreachable");
}

}  // namespace tamba::core::server
