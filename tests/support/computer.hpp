// The stand-in computer (tests/standins/computer.py) as a test fixture: it
// starts the program, reads the keys it announces, and connects to it with
// the connect handshake, giving an open secure channel.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/standin.hpp"
#include "tamba-core/net/secure/handshake.hpp"

namespace tamba::testing {

// What a phone tells the computer about itself in the tests' handshakes.
inline core::secure::HandshakePayload phone_greeting() {
  core::secure::HandshakePayload p;
  p.device_name = "Test phone";
  p.device_kind = 2;
  p.app_version = "1.1.27";
  return p;
}

class StandInComputer {
 public:
  explicit StandInComputer(std::vector<std::string> args)
      : proc_(StandIn::python("standins/computer.py", std::move(args))) {
    const std::string& keys = proc_.preamble().at(0);  // "KEYS <ed> <x>"
    key_.ed25519 = key_of(keys.substr(5, 64));
    key_.x25519 = key_of(keys.substr(70, 64));
  }

  const core::secure::ComputerKey& key() const { return key_; }
  core::secure::SocketAddr addr() const {
    return {boost::asio::ip::make_address("127.0.0.1"), proc_.port()};
  }

  // The next output line; empty once the program has ended.
  std::string line() { return proc_.read_line(); }

  // Reads lines until one starts with `prefix` and returns it (empty at the
  // end of the output or once `limit` has passed); every line read goes to
  // `seen` when given.
  std::string until(std::string_view prefix, std::vector<std::string>* seen = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
    };
    for (std::string l = proc_.read_line(left()); !l.empty(); l = proc_.read_line(left())) {
      if (seen) seen->push_back(l);
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return {};
  }

  // Dials and runs the connect handshake as a phone.
  boost::asio::awaitable<core::secure::HandshakeResult<core::secure::HandshakeOutcome>> connect()
      const {
    auto t = co_await core::secure::tcp_connect_timeout(addr(), std::chrono::seconds(5));
    if (!t) co_return std::move(t).error();
    co_return co_await core::secure::secure_handshake(std::move(*t), crypto::identity_generate(),
                                                      phone_greeting(),
                                                      core::secure::HandshakeMode::Connect, key_);
  }

 private:
  static crypto::PublicKey key_of(std::string_view hex) {
    crypto::PublicKey k{};
    for (std::size_t i = 0; i < k.size(); ++i)
      k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return k;
  }

  StandIn proc_;
  core::secure::ComputerKey key_;
};

}  // namespace tamba::testing
