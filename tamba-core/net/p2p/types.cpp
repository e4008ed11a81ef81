#include "tamba-core/net/p2p/types.hpp"

#include <boost/url/parse.hpp>

#include "tamba-crypto/encoding.hpp"

namespace tamba::core::p2p {

std::optional<RelayConfig> relay_url_config(const RelayEntry& entry) {
  auto parsed = boost::urls::parse_absolute_uri(entry.url);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->scheme();
  if (scheme != "https" && scheme != "http" && scheme != "wss" && scheme != "ws")
    return std::nullopt;
  if (!parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  RelayConfig cfg;
  cfg.url = std::string(parsed->buffer());
  if (entry.quic_port != 0) cfg.discovery_port = entry.quic_port;
  if (!entry.ticket.empty()) cfg.ticket = entry.ticket;
  return cfg;
}

std::optional<std::vector<std::uint8_t>> relay_digest_bytes(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

}  // namespace tamba::core::p2p
