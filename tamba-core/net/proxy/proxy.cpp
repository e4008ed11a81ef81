#include "tamba-core/net/proxy/proxy.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tamba-base/clip.hpp"
#include "tamba-base/percent.hpp"
#include "tamba-base/text.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-crypto/encoding.hpp"

namespace tamba::core::proxy {
namespace {

constexpr std::string_view kTarget = "tamba_core::proxy";

std::optional<std::string> env_pair(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v && *v) return std::string(v);
  }
  return std::nullopt;
}

// A proxy URL from the environment parses, with "http://" assumed when it
// names no scheme.
std::optional<boost::urls::url> parse_proxy_url(const std::string& text) {
  std::string t = text.find("://") == std::string::npos ? "http://" + text : text;
  auto r = boost::urls::parse_uri(t);
  if (!r) return std::nullopt;
  // A port beyond 65535 makes the URL unusable, not a different port.
  if (r->port_number() == 0 && r->port().find_first_not_of('0') != boost::core::string_view::npos)
    return std::nullopt;
  return boost::urls::url(*r);
}

bool ip_in_cidr(const boost::asio::ip::address& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  boost::system::error_code ec;
  auto net = boost::asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec || net.is_v4() != ip.is_v4()) return false;
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  auto bytes_of = [](const boost::asio::ip::address& x) {
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    auto b = x.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  auto a = bytes_of(ip);
  auto b = bytes_of(net);
  if (bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// The usual exclusion rules: "*" for all, exact hosts and addresses, domain
// suffixes (with or without a leading dot) and address ranges.
bool no_proxy_matches(std::string_view list, std::string_view host_in) {
  std::string host = ascii_lower(host_in);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto host_ip = boost::asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    auto end = comma == std::string_view::npos ? list.size() : comma;
    std::string entry = ascii_lower(trim_ascii(list.substr(start, end - start), " \t"));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (is_ip) {
      if (ip_in_cidr(host_ip, entry)) return true;
      boost::system::error_code ec2;
      auto e_ip = boost::asio::ip::make_address(entry, ec2);
      if (!ec2 && e_ip == host_ip) return true;
      continue;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 2);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::from_environment() {
  ProxyEnv env;
  env.all = env_pair("ALL_PROXY", "all_proxy");
  env.http = env_pair("HTTP_PROXY", "http_proxy");
  env.https = env_pair("HTTPS_PROXY", "https_proxy");
  env.no_proxy = env_pair("NO_PROXY", "no_proxy");
  env.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return env;
}

std::optional<std::string> ProxyEnv::lookup(std::string_view scheme, std::string_view host) const {
  if (cgi) return std::nullopt;
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return std::nullopt;
  const auto& own =
      scheme == "https" ? https : (scheme == "http" ? http : std::optional<std::string>{});
  if (own && parse_proxy_url(*own)) return own;
  if (all && parse_proxy_url(*all)) return all;
  return std::nullopt;
}

const ProxyEnv& process_proxy_env() {
  static const ProxyEnv env = ProxyEnv::from_environment();
  return env;
}

std::optional<ProxyChoice> select_proxy(std::string_view url) {
  return select_proxy(url, process_proxy_env());
}

std::optional<ProxyChoice> select_proxy(std::string_view url_text, const ProxyEnv& env) {
  std::string u(url_text);
  if (auto p = u.find("wss://"); p != std::string::npos) u.replace(p, 6, "https://");
  if (auto p = u.find("ws://"); p != std::string::npos) u.replace(p, 5, "http://");
  auto parsed = boost::urls::parse_uri(u);
  if (!parsed) return std::nullopt;
  auto configured = env.lookup(ascii_lower(parsed->scheme()), parsed->host());
  if (!configured) return std::nullopt;
  auto purl = parse_proxy_url(*configured);
  if (!purl) return std::nullopt;
  std::string scheme = ascii_lower(purl->scheme());
  if (scheme != "http") {
    log::info(kTarget, "only HTTP proxies are used for relays: straight there",
              {{"scheme", scheme}});
    return std::nullopt;
  }
  if (purl->host().empty()) return std::nullopt;
  ProxyChoice choice;
  choice.address = std::string(purl->host()) + ":" +
                   (purl->port().empty() ? "80" : std::to_string(purl->port_number()));
  if (purl->has_userinfo()) {
    std::string creds = std::string(purl->user()) + ":" + std::string(purl->password());
    choice.authorization =
        "Basic " +
        crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(creds.data()), creds.size()},
                              crypto::Base64::standard_padded);
  }
  // Only host and port: credentials never reach the log.
  log::info(kTarget, "relays through the proxy the environment names", {{"proxy", choice.address}});
  return choice;
}

std::string proxy_url(const ProxyChoice& choice) {
  std::string plain = "http://" + choice.address;
  if (!choice.authorization || !choice.authorization->starts_with("Basic ")) return plain;
  auto bytes = crypto::base64_decode(std::string_view(*choice.authorization).substr(6),
                                     crypto::Base64::standard_padded);
  if (!bytes) return plain;
  std::string decoded(bytes->begin(), bytes->end());
  if (!utf8_valid(decoded)) return plain;
  auto colon = decoded.find(':');
  std::string user = decoded.substr(0, colon);
  std::string pass = colon == std::string::npos ? "" : decoded.substr(colon + 1);
  return "http://" + percent_encode_component(user) + ":" + percent_encode_component(pass) + "@" +
         choice.address;
}

}  // namespace tamba::core::proxy
