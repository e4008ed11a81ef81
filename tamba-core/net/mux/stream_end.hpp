// The ends a stream can have, as (code, text) pairs: the StreamEnd values
// sent to the peer and the errors handed to local readers and writers.
#pragma once

#include <string>
#include <string_view>

#include "tamba-core/net/wire_types.hpp"

namespace tamba::core {
namespace mux {

// A failed stream as its local user sees it.
struct StreamError {
  std::string code;
  std::string text;

  bool operator==(const StreamError&) const = default;
};

StreamEnd stream_end_of(std::string_view code, std::string_view text);
inline StreamError stream_error_of(const StreamEnd& end) { return {end.error_code, end.error}; }

// The reader's channel closed without an end.
StreamEnd stream_link_closed();
// A resume found that the computer has forgotten the stream.
StreamEnd stream_peer_forgot();
// The peer broke the flow-control rules.
StreamEnd stream_violated();
// The local handle was dropped before the stream ended.
StreamEnd stream_cancelled();
// The local socket of a pipe failed.
StreamEnd stream_io(std::string_view text);

}  // namespace mux
}  // namespace tamba::core
