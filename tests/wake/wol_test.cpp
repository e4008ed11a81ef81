#include "tamba-core/engine/wake/wol.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using tamba::Error;
using tamba::Result;
using tamba::Unit;
using namespace tamba::core::wake;
using tamba::proto::Bytes;
using tamba::proto::v1::WakeInterface;

std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

Bytes mac_bytes(std::initializer_list<std::uint8_t> b) {
  const std::vector<std::uint8_t> v(b);
  return Bytes::copy(std::span<const std::uint8_t>(v));
}

WakeInterface itf(std::string ipv4, std::uint32_t prefix, std::string broadcast = "",
                  Bytes mac = {}, Bytes hw_mac = {}) {
  WakeInterface w;
  w.ipv4 = std::move(ipv4);
  w.prefix = prefix;
  w.broadcast = std::move(broadcast);
  w.mac = std::move(mac);
  w.hw_mac = std::move(hw_mac);
  return w;
}

std::vector<Destination> both_ports(std::initializer_list<const char*> addrs) {
  std::vector<Destination> out;
  for (const char* a : addrs) {
    out.push_back({ip(a), 9});
    out.push_back({ip(a), 7});
  }
  return out;
}

TEST(WakeDestinations, Table) {
  struct Case {
    const char* name;
    Interfaces in;
    std::vector<Destination> want;
  };
  const Case cases[] = {
      {"host bits set when no broadcast",
       {itf("192.168.1.20", 24)},
       both_ports({"192.168.1.255", "255.255.255.255", "192.168.1.20"})},
      {"all-ones broadcast once, in the first step",
       {itf("10.0.0.7", 8, "255.255.255.255")},
       both_ports({"255.255.255.255", "10.0.0.7"})},
      {"loopback and zero give nothing",
       {itf("127.0.0.1", 8), itf("0.0.0.0", 0, "127.255.255.255")},
       both_ports({"255.255.255.255"})},
      {"prefix 32 is the address itself, prefix 0 no broadcast",
       {itf("10.1.2.3", 32), itf("10.9.9.9", 0)},
       both_ports({"10.1.2.3", "255.255.255.255", "10.9.9.9"})},
      {"unparsable texts count as absent",
       {itf("10.1.2.300", 24, "nope"), itf("172.16.5.4", 16, "172.16.255.255")},
       both_ports({"172.16.255.255", "255.255.255.255", "172.16.5.4"})},
      {"duplicates dropped, order of first appearance",
       {itf("192.168.1.20", 24), itf("192.168.1.21", 24, "192.168.1.255")},
       both_ports({"192.168.1.255", "255.255.255.255", "192.168.1.20", "192.168.1.21"})},
  };
  for (const auto& c : cases) EXPECT_EQ(wol_destinations(c.in), c.want) << c.name;
}

TEST(WakeMacs, KeepsUnicastDistinctMacsMacFieldsFirst) {
  const Interfaces in = {
      itf("", 0, "", mac_bytes({0, 0, 0, 0, 0, 0}), mac_bytes({0xaa, 1, 2, 3, 4, 5})),
      itf("", 0, "", mac_bytes({0x02, 0, 0, 0, 0, 0}), mac_bytes({0x10, 1, 2, 3, 4, 5})),
      itf("", 0, "", mac_bytes({0x01, 0, 0x5e, 0, 0, 1}), {}),  // multicast
      itf("", 0, "", mac_bytes({0x10, 1, 2, 3, 4, 5}), mac_bytes({1, 2, 3})),
      itf("", 0, "", mac_bytes({0x02, 0, 0, 0, 0, 9}), mac_bytes({0x10, 1, 2, 3, 4, 5, 6})),
  };
  const std::vector<Mac> want = {
      {0x10, 1, 2, 3, 4, 5}, {0x02, 0, 0, 0, 0, 9}, {0xaa, 1, 2, 3, 4, 5}};
  EXPECT_EQ(wol_macs(in), want);
}

TEST(WakeMagic, SixOnesThenTheMacSixteenTimes) {
  const Mac mac = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  const auto p = wol_magic_packet(mac);
  ASSERT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (int i = 6; i < 102; ++i) EXPECT_EQ(p[i], mac[(i - 6) % 6]) << i;
}

struct FakeSender : DatagramSender {
  std::vector<std::pair<Destination, Mac>> sent;
  std::vector<bool> fail;  // by call index; true fails
  std::size_t calls = 0;
  Result<void> send(const Destination& to, std::span<const std::uint8_t> d) override {
    EXPECT_EQ(d.size(), 102u);
    const std::size_t n = calls++;
    if (n < fail.size() && fail[n]) return Error("sendto: failure " + std::to_string(n));
    Mac m;
    std::copy(d.begin() + 6, d.begin() + 12, m.begin());
    sent.emplace_back(to, m);
    return Unit{};
  }
};

TEST(WakeSend, EveryDestinationForTheFirstMacBeforeTheSecond) {
  const Interfaces in = {itf("192.168.1.20", 24, "", mac_bytes({0x10, 1, 2, 3, 4, 5})),
                         itf("", 0, "", mac_bytes({0x20, 1, 2, 3, 4, 5}))};
  FakeSender s;
  auto r = wol_send(in, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 12u);
  ASSERT_EQ(s.sent.size(), 12u);
  const auto dests = wol_destinations(in);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(s.sent[i].first, dests[i % 6]);
    EXPECT_EQ(s.sent[i].second[0], i < 6 ? 0x10 : 0x20);
  }
}

TEST(WakeSend, ErrorsOnlyWhenNothingWentOut) {
  const Interfaces in = {itf("192.168.1.20", 24, "", mac_bytes({0x10, 1, 2, 3, 4, 5}))};
  FakeSender all_fail;
  all_fail.fail.assign(6, true);
  auto r = wol_send(in, all_fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sendto: failure 5");  // the last one

  FakeSender one_ok;
  one_ok.fail = {true, true, false, true, true, true};
  auto r2 = wol_send(in, one_ok);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 1u);

  FakeSender none;
  auto r3 = wol_send({itf("192.168.1.20", 24, "", mac_bytes({0x02, 0, 0, 0, 0, 0}))}, none);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "no MAC address");
  EXPECT_EQ(none.calls, 0u);
}

// Route lookups on loopback only: connecting a UDP socket sends nothing.
TEST(WakeSameNetwork, Table) {
  struct Case {
    const char* name;
    Interfaces in;
    bool want;
  };
  const Case cases[] = {
      {"another address of a shared network", {itf("127.0.0.5", 8)}, true},
      {"our own address", {itf("127.0.0.1", 8)}, false},
      {"prefix 31 and 32 never count", {itf("127.0.0.5", 31), itf("127.0.0.5", 32)}, false},
      {"prefix 0 never counts", {itf("127.0.0.5", 0)}, false},
      {"unparsable address", {itf("127.0.0.500", 8)}, false},
      {"later interface passes", {itf("bad", 8), itf("127.0.0.9", 8)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(wol_same_network(c.in), c.want) << c.name;
}

// The real socket, in a network namespace of the test's own with no network
// up: nothing can leave, so every send fails and the last error comes back.
TEST(WakeNamespace, RealSocketReportsTheSendError) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = ::testing::TempDir() + "/wake-" + std::to_string(getpid()) + ".txt";
  const std::string cmd = "TAMBA_WAKE_OUT=" + out + " unshare -rn " + self +
                          " --gtest_filter=WakeNamespaceChild.Send >/dev/null 2>&1";
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no rights to make a network namespace here";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "error sendto: Network is unreachable");
  std::remove(out.c_str());
}

TEST(WakeNamespaceChild, Send) {
  const char* out = std::getenv("TAMBA_WAKE_OUT");
  if (!out) GTEST_SKIP() << "runs inside a test namespace only";
  auto r = wol_send({itf("192.168.1.20", 24, "", mac_bytes({0x10, 1, 2, 3, 4, 5}))});
  std::ofstream(out) << (r ? "sent " + std::to_string(*r) : "error " + r.error().message());
}

}  // namespace
