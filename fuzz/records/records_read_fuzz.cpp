// The records the user interface sends back, read from arbitrary bytes:
// reading fails cleanly or yields a record whose encoding is as long as the
// bytes it took and reads back to the same record.
#include <cstdint>
#include <cstdlib>

#include "tamba-ffi/bridge/args.hpp"
#include "tamba-ffi/bridge/codec.hpp"
#include "tamba-ffi/records/record.hpp"

namespace {

using namespace tamba::ffi;

template <class T>
void check(const std::uint8_t* data, std::size_t size) {
  bridge::Reader r(data, size, size);
  T v;
  try {
    v = read<T>(r);
  } catch (const bridge::Abort&) {
    return;
  }
  const auto again = encoded(v);
  if (again.bytes.size() != r.position()) std::abort();
  bridge::Reader back(again.bytes.data(), again.bytes.size(), again.bytes.size());
  if (!(read<T>(back) == v) || back.position() != again.bytes.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 5;
  ++data;
  --size;
  // clang-format off
  switch (which) {
    case 0: check<bridge::UiHarness>(data, size); break;
    case 1: check<bridge::UiHarnessMode>(data, size); break;
    case 2: check<bridge::UiLaunchCommand>(data, size); break;
    case 3: check<bridge::UiLaunchEnv>(data, size); break;
    default: check<bridge::UiLaunchPermission>(data, size); break;
  }
  // clang-format on
  return 0;
}
