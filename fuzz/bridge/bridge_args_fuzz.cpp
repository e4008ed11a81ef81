// The argument reader of every operation over arbitrary bytes: the first
// byte picks the operation, the rest is the argument buffer.
#include <cstddef>
#include <cstdint>

#include "tamba-ffi/bridge/dispatch.hpp"
#include "tamba-ffi/bridge/ops.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int32_t id = 1 + data[0] % tamba::ffi::bridge::kOpCount;
  (void)tamba::ffi::bridge::check_arguments(id, data + 1, size - 1);
  return 0;
}
