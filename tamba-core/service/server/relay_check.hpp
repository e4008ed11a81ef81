// Whether a rendezvous service at an address answers and accepts an access
// code: one unauthenticated GET of its access endpoint, summed up in a code.
#pragma once

#include <optional>
#include <string>

#include "tamba-core/runtime/rt/rt.hpp"

namespace tamba::core::server {

// Nothing when the service accepts the code; "access_code_required",
// "access_code_wrong", or "unreachable" for everything else.
rt::Task<std::optional<std::string>> check_relay_server_task(
    std::string url, std::string access_code, std::optional<std::string> trusted_roots_pem);

}  // namespace tamba::core::server
