// Service and relay addresses: which ones a user may enter, how two are
// compared, percent-encoding into URLs and keeping secrets of a URL's query
// out of texts that are logged or shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamba::core::server {

// QUORLET_OFFICIAL_RELAY when set (trimmed, trailing "/" removed), else the
// built-in address.
std::string official_service_address();

// Nothing when the address may be used, else the reason in the current
// language. http is allowed only for this computer and local networks.
std::optional<std::string> check_relay_address(std::string_view text);

// True for a host on this computer or a local network (brackets removed).
bool host_is_local(std::string_view host);

struct AddressParts {
  bool tls = false;
  std::string authority;  // lower case, always with a port
  bool operator==(const AddressParts&) const = default;
};
std::optional<AddressParts> normalize_address(std::string_view text);
bool same_address_normalized(std::string_view a, std::string_view b);
bool same_address_plain(std::string_view a, std::string_view b);

// The text with the values of "auth=", "access=" and "token=" replaced, so
// that a URL can go into an error text or a log line.
std::string redact_query_secrets(std::string_view text);

// Trims and drops every trailing "/".
std::string trim_base_address(std::string_view text);

}  // namespace tamba::core::server
