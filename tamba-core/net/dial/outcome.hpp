// What a dial is given and what it returns, whatever the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tamba-base/error.hpp"
#include "tamba-core/net/secure/handshake.hpp"

namespace tamba::core::dial {

inline constexpr std::string_view kAppVersion = "1.1.27";

struct DialTarget {
  std::string device_id;
  std::string name;                 // display name, in every failure text
  crypto::DeviceIdentity identity;  // this device's
  secure::HandshakeMode mode = secure::HandshakeMode::Connect;
  std::optional<secure::ComputerKey> computer;
};

// An error of the rendezvous service, as its client reports it.
struct ServiceError {
  int http_status = 0;
  std::string code;
  std::string message;
};

struct DialFailure {
  secure::HandshakeError error;  // keeps its source type
  std::optional<std::uint32_t> code;
  std::optional<ServiceError> service;  // set by the relay connect
  std::string text() const { return error.text(); }
};

// The link: the secure channel and what the handshake learnt.
using DialOutcome = tamba::Result<secure::HandshakeOutcome, DialFailure>;

}  // namespace tamba::core::dial
