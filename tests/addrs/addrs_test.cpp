#include "tamba-core/net/addrs/addrs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "tamba-core/runtime/log/log.hpp"

namespace {
using namespace tamba::core::addrs;
namespace asio = boost::asio;
using asio::ip::tcp;

struct NormCase {
  const char* in;
  const char* out;  // nullptr: rejected
};

void PrintTo(const NormCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class Normalise : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalise, Case) {
  auto r = manual_addr_parse(GetParam().in);
  if (GetParam().out == nullptr) {
    EXPECT_FALSE(r.has_value()) << GetParam().in << " -> " << r.value_or("");
  } else {
    ASSERT_TRUE(r.has_value()) << GetParam().in;
    EXPECT_EQ(*r, GetParam().out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Normalise,
    ::testing::Values(
        NormCase{" 192.168.1.7 ", "192.168.1.7"}, NormCase{"192.168.1.7:22", "192.168.1.7:22"},
        NormCase{"192.168.1.7:0", nullptr}, NormCase{"192.168.1.7:65536", nullptr},
        NormCase{"192.168.1.7:065535", nullptr}, NormCase{"192.168.1.7:", nullptr},
        NormCase{"[fe80::1]:9000", "[fe80::1]:9000"}, NormCase{"fe80::1", "fe80::1"},
        NormCase{"[fe80::1]", "fe80::1"}, NormCase{"fe80::1:9000", "fe80::1:9000"},
        NormCase{"FE80:0:0::1", "fe80::1"}, NormCase{"[fe80::1]x", nullptr},
        NormCase{"[fe80::1", nullptr}, NormCase{"[my-pc]:80", "my-pc:80"},
        NormCase{"My-PC.Local.", "my-pc.local"}, NormCase{"my-pc.local:47821", "my-pc.local:47821"},
        NormCase{"-bad.local", nullptr}, NormCase{"bad-.local", nullptr},
        NormCase{"a..local", nullptr}, NormCase{"host.123", nullptr}, NormCase{"1.2.3", nullptr},
        NormCase{"user@host", nullptr}, NormCase{"http://host", nullptr},
        NormCase{"host/path", nullptr}, NormCase{"a,b", nullptr}, NormCase{"a?b", nullptr},
        NormCase{"a#b", nullptr}, NormCase{"my pc", nullptr}, NormCase{"my\xC2\xA0pc", nullptr},
        NormCase{"\xE3\x80\x80host\xE3\x80\x80", "host"}, NormCase{"ho\x01st", nullptr},
        NormCase{"ho\xC2\x85st", nullptr}, NormCase{"h\xC3\xA9llo", nullptr}, NormCase{"", nullptr},
        NormCase{"   ", nullptr}, NormCase{"a:b:c", nullptr}, NormCase{"ex_ample.com", nullptr},
        NormCase{"x", "x"}, NormCase{"fe80::1%eth0", nullptr}, NormCase{"[fe80::1%1]:80", nullptr},
        NormCase{"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"}));

TEST(Normalise, LengthLimits) {
  std::string label(63, 'a');
  std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');  // 253
  EXPECT_EQ(manual_addr_parse(name), name);
  EXPECT_FALSE(manual_addr_parse(name + "c").has_value());
  EXPECT_FALSE(manual_addr_parse(std::string(64, 'a')).has_value());
  EXPECT_FALSE(manual_addr_parse(std::string(261, 'a')).has_value());
}

TEST(ManualList, DropsDuplicatesInvalidAndKeepsEight) {
  EXPECT_EQ(manual_addr_list_read("a.local,b.local,a.local"),
            (std::vector<std::string>{"a.local", "b.local"}));
  EXPECT_EQ(manual_addr_list_read("A.local, bad@x ,,b.local"),
            (std::vector<std::string>{"a.local", "b.local"}));
  std::string ten;
  for (int i = 0; i < 10; ++i)
    ten += (i ? "," : "") + std::string("h") + std::to_string(i) + ".lan";
  auto list = manual_addr_list_read(ten);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front(), "h0.lan");
  EXPECT_EQ(list.back(), "h7.lan");
  EXPECT_TRUE(manual_addr_list_read("").empty());
  EXPECT_EQ(manual_addr_list_join({"a", "b"}), "a,b");
}

TEST(Routes, LocalAddresses) {
  struct {
    const char* ip;
    bool local;
  } cases[] = {{"10.1.2.3", true},    {"::ffff:192.168.0.9", true},
               {"8.8.8.8", false},    {"172.16.0.1", true},
               {"172.32.0.1", false}, {"169.254.3.4", true},
               {"127.0.0.1", true},   {"fe80::1", true},
               {"fd00::5", true},     {"2001:db8::1", false},
               {"::1", true}};
  for (auto& c : cases)
    EXPECT_EQ(ip_is_local(boost::asio::ip::make_address(c.ip)), c.local) << c.ip;
}

std::vector<tcp::endpoint> run_try(std::vector<std::string> manual,
                                   std::vector<tcp::endpoint> known, ResolveOptions opts) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io, addrs_try_manual(std::move(manual), std::move(known), std::move(opts)), asio::use_future);
  io.run();
  return fut.get();
}

tcp::endpoint ep(const char* a, unsigned short p) { return {asio::ip::make_address(a), p}; }

TEST(TryManual, LiteralsNamesDefaultPortAndKnown) {
  ResolveOptions opts;
  std::vector<std::string> asked;
  opts.resolver = [&](const std::string& host, std::uint16_t port) {
    asked.push_back(host + ":" + std::to_string(port));
    std::vector<tcp::endpoint> out;
    for (int i = 1; i <= 6; ++i) out.push_back(ep(("10.0.0." + std::to_string(i)).c_str(), port));
    out.push_back(ep("10.0.0.1", port));
    return out;
  };
  auto got = run_try({"192.168.1.7", "bad@x", "my-pc.local", "[fe80::1]:9000", "192.168.1.7:47821"},
                     {ep("10.0.0.2", 47821), ep("8.8.8.8", 1)}, opts);
  EXPECT_EQ(asked, (std::vector<std::string>{"my-pc.local:47821"}));
  std::vector<tcp::endpoint> want{
      ep("192.168.1.7", 47821), ep("10.0.0.1", 47821), ep("10.0.0.2", 47821), ep("10.0.0.3", 47821),
      ep("10.0.0.4", 47821),    ep("fe80::1", 9000),   ep("8.8.8.8", 1)};
  EXPECT_EQ(got, want);
}

TEST(TryManual, StalledResolverGivesNothingAfterItsLimit) {
  static std::mutex mu;
  static std::string lines;
  tamba::core::log::install_sink([](std::string_view line) noexcept {
    std::lock_guard lock(mu);
    lines.append(line);
  });
  ResolveOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  auto release = std::make_shared<std::atomic<bool>>(false);
  opts.resolver = [release](const std::string&, std::uint16_t port) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<tcp::endpoint>{ep("10.9.9.9", port)};
  };
  auto start = std::chrono::steady_clock::now();
  auto got = run_try({"stuck.local", "10.0.0.7"}, {}, opts);
  auto waited = std::chrono::steady_clock::now() - start;
  release->store(true);
  EXPECT_EQ(got, (std::vector<tcp::endpoint>{ep("10.0.0.7", 47821)}));
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  std::lock_guard lock(mu);
  EXPECT_NE(lines.find("manual address: no answer in time"), std::string::npos);
}

TEST(TryManual, DefaultLimitIsTwoSeconds) {
  EXPECT_EQ(ResolveOptions{}.timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(ResolveOptions{}.max_answers, 4u);
}

}  // namespace
