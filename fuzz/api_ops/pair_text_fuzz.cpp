// Texts the user scans or types to pair or reach a computer: pairing codes
// and manual addresses, as parse_pair_uri and normalize_peer_addr read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tamba-core/net/addrs/addrs.hpp"
#include "tamba-core/net/secure/codes.hpp"
#include "tamba-crypto/lib.hpp"

using namespace tamba;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto code = core::secure::pairing_code_parse(text)) {
    // A code that parses names the computer its keys belong to.
    check(code->device_id == crypto::key_fingerprint_of(code->keys));
    check(crypto::key_fingerprint_short(code->keys).size() == 14);
  }
  if (auto addr = core::addrs::manual_addr_parse(text)) {
    // The normal form is a fixed point.
    check(!addr->empty());
    check(core::addrs::manual_addr_parse(*addr) == addr);
  }
  return 0;
}
