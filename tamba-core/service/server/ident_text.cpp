#include "tamba-core/service/server/ident_text.hpp"

namespace tamba::core::server {

std::string crockford_text(u128 value, std::int32_t first, std::int32_t end) {
  std::string out;
  if (first >= end) return out;
  out.reserve(static_cast<std::size_t>(end - first));
  for (std::int32_t group = end - 1; group >= first; --group) {
    unsigned shift = 5u * static_cast<unsigned>(group);
    u128 shifted = shift >= 128 ? 0 : value >> shift;
    out.push_back(kCrockford[static_cast<std::size_t>(shifted & 31)]);
  }
  return out;
}

}  // namespace tamba::core::server
