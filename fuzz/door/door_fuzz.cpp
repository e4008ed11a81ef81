// The door's judgement of a connection's first bytes: never crashes, and a
// reply is always one of the fixed answers, with a location free of line
// breaks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tamba-core/session/door/gate.hpp"

using namespace tamba::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  (void)door::door_head_enough(head);
  for (std::string_view key :
       {std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view()}) {
    const door::DoorVerdict v = door::door_gate(head, 5173, key);
    if (v.kind == door::DoorVerdict::Kind::forward) {
      if (v.bytes.size() > size) std::abort();
      continue;
    }
    const auto end = v.bytes.find("\r\n\r\n");
    if (!v.bytes.starts_with("HTTP/1.1 ") || end == std::string::npos) std::abort();
    // One header per line: nothing from the request may break a line.
    const std::string_view headers(v.bytes.data(), end);
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if ((headers[i] == '\r') != (i + 1 < headers.size() && headers[i + 1] == '\n')) std::abort();
      if (headers[i] == '\n' && (i == 0 || headers[i - 1] != '\r')) std::abort();
    }
  }
  return 0;
}
