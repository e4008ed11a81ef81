// The structured error of the API bodies: a short code and a text for the
// user. Crosses the bridge as its kind string, then its message string.
#pragma once

#include <string>

#include "tamba-ffi/bridge/codec.hpp"

namespace tamba::ffi {

struct ApiError {
  std::string kind;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

namespace bridge {
inline void write(Writer& w, const ApiError& e) {
  w.string(e.kind);
  w.string(e.message);
}
}  // namespace bridge

}  // namespace tamba::ffi
