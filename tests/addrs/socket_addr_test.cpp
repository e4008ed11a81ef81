#include "tamba-core/net/addrs/socket_addr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace tamba::core::addrs;

// What the text parses to, as "ip port", or "-" when it does not.
std::string parsed(std::string_view text, SocketAddrRules rules) {
  const auto a = socket_addr_parse(text, rules);
  if (!a) return "-";
  std::string ip = a->ip.to_string();
  if (a->ip.is_v6() && a->ip.to_v6().scope_id() != 0) {
    // The zone as its number: the interface names differ between machines.
    auto bare = a->ip.to_v6();
    const auto zone = bare.scope_id();
    bare.scope_id(0);
    ip = bare.to_string() + "%" + std::to_string(zone);
  }
  return ip + " " + std::to_string(a->port);
}

TEST(SocketAddrParse, Table) {
  struct Case {
    const char* text;
    const char* plain;
    const char* port_zero;  // with the port-zero rule
    const char* zone;       // with the zone rule
  };
  const Case cases[] = {
      {"192.168.1.5:47821", "192.168.1.5 47821", "192.168.1.5 47821", "192.168.1.5 47821"},
      {"[2001:db8::1]:9000", "2001:db8::1 9000", "2001:db8::1 9000", "2001:db8::1 9000"},
      {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1 80", "::ffff:10.0.0.1 80", "::ffff:10.0.0.1 80"},
      {"[::1]:65535", "::1 65535", "::1 65535", "::1 65535"},
      {"1.2.3.4:00080", "1.2.3.4 80", "1.2.3.4 80", "1.2.3.4 80"},
      {"1.2.3.4:0", "-", "1.2.3.4 0", "-"},
      {"[::1]:0", "-", "::1 0", "-"},
      {"[fe80::1%1]:9000", "-", "-", "fe80::1%1 9000"},
      {"1.2.3.4:65536", "-", "-", "-"},
      {"1.2.3.4:000080", "-", "-", "-"},
      {"1.2.3.4", "-", "-", "-"},
      {"1.2.3.4:", "-", "-", "-"},
      {"1.2.3.4:8a", "-", "-", "-"},
      {"1.2.3.4:+80", "-", "-", "-"},
      {"1.2.3:80", "-", "-", "-"},
      {"01.2.3.4:80", "-", "-", "-"},
      {"::1:80", "-", "-", "-"},  // bare IPv6: address and port cannot be told apart
      {"fe80::1:9000", "-", "-", "-"},
      {"[::1]", "-", "-", "-"},
      {"[::1]80", "-", "-", "-"},
      {"[::1]:", "-", "-", "-"},
      {"[1.2.3.4]:80", "-", "-", "-"},  // brackets hold IPv6 only
      {"host:80", "-", "-", "-"},       // names are resolved elsewhere
      {"localhost:80", "-", "-", "-"},
      {" 1.2.3.4:80", "-", "-", "-"},
      {"", "-", "-", "-"},
      {":80", "-", "-", "-"},
      {"[]:80", "-", "-", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text, {}), c.plain) << c.text;
    EXPECT_EQ(parsed(c.text, {.port_zero = true}), c.port_zero) << c.text;
    EXPECT_EQ(parsed(c.text, {.zone = true}), c.zone) << c.text;
  }
}

}  // namespace
