#include "tamba-core/net/mux/stream_end.hpp"

namespace tamba::core {
namespace mux {

StreamEnd stream_end_of(std::string_view code, std::string_view text) {
  StreamEnd end;
  end.error_code = std::string(code);
  end.error = std::string(text);
  return end;
}

StreamEnd stream_link_closed() { return stream_end_of("disconnected", "the link closed"); }
StreamEnd stream_peer_forgot() {
  return stream_end_of("disconnected", "the other side no longer has it");
}
StreamEnd stream_violated() { return stream_end_of("bad_request", "stream flow control violated"); }
StreamEnd stream_cancelled() { return stream_end_of("cancelled", "closed"); }
StreamEnd stream_io(std::string_view text) { return stream_end_of("io", text); }

}  // namespace mux
}  // namespace tamba::core
