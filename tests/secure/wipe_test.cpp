// The pairing token leaves no copy behind: every heap block this process
// frees during a token pairing is searched for the token's bytes. The
// program stands in for operator new and delete to see each block.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "secure/run.hpp"
#include "support/standin.hpp"
#include "tamba-core/net/secure/handshake.hpp"

namespace {

// Distinct enough never to occur by chance.
constexpr std::uint8_t kToken[24] = {0x9e, 0x31, 0xc4, 0x07, 0x5b, 0xd2, 0x66, 0xaf,
                                     0x13, 0x88, 0xf0, 0x4c, 0x27, 0xb9, 0x5e, 0xe1,
                                     0x02, 0x7d, 0xca, 0x36, 0x91, 0x48, 0xfb, 0x6a};
// The same 24 bytes as kToken in hex: the library gets the bytes, the peer program this text.
// Change both together.
constexpr const char kTokenHex[] = "9e31c4075bd266af1388f04c27b95ee1027dca369148fb6a";

// Both are initialised at compile time, so operator delete can use them even for blocks freed
// before main.
std::atomic<bool> g_watch{false};
std::atomic<int> g_unwiped{0};

// Runs inside every operator delete, so it must neither throw nor free anything through delete
// itself, which would call it again. While the watch is off it returns before reading the block.
void inspect(void* p) noexcept {
  if (p == nullptr || !g_watch.load(std::memory_order_relaxed)) return;
  // May be more than was asked for; the spare bytes at the end are searched too.
  const std::size_t n = ::malloc_usable_size(p);
  if (::memmem(p, n, kToken, sizeof kToken) != nullptr) g_unwiped.fetch_add(1);
}

}  // namespace

// malloc(0) may return null, which would look like a failure, so an empty request takes one byte.
// Going through malloc is what makes malloc_usable_size and free valid for these blocks.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// The search comes before the free, as the block may not be read afterwards. The other forms below
// all lead here, so a block is inspected once.
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using namespace tamba::core;
using namespace tamba::core::secure;
using tamba::proto::Bytes;
using tamba::testing::run_async;
using tamba::testing::StandIn;

// The caller's token in storage the test keeps, so only the library's own
// copies are ever freed.
Bytes caller_token() {
  // The deleter does nothing because kToken is static storage; it never passes through operator
  // delete.
  return Bytes(std::shared_ptr<const void>(kToken, [](const void*) {}), kToken, sizeof kToken);
}

TEST(TokenWipe, TheSearchFindsAnUnwipedCopy) {
  g_unwiped = 0;
  g_watch = true;
  { std::vector<std::uint8_t> copy(std::begin(kToken), std::end(kToken)); }
  { Bytes secret = Bytes::copy_secret(kToken); }
  g_watch = false;
  // Exactly one: the plain vector is found and the block from copy_secret is not. This shows that
  // the zero expected by the next test means something.
  EXPECT_EQ(g_unwiped.load(), 1);
}

TEST(TokenWipe, PairingWithATokenFreesNoCopyOfIt) {
  StandIn proc =
      StandIn::python("standins/computer.py", {"--result", "1:ok", "--token", kTokenHex});
  const std::string keys = proc.preamble().at(0);  // "KEYS <ed> <x>"
  const SocketAddr addr{boost::asio::ip::make_address("127.0.0.1"), proc.port()};
  auto id = tamba::crypto::identity_generate();
  // Starts only after the peer is running and the identity exists, so their setup is not counted.
  g_unwiped = 0;
  g_watch = true;
  {
    HandshakePayload p;
    p.device_name = "Test phone";
    p.device_kind = 2;
    p.pair_token = caller_token();
    // The lambda captures nothing and takes everything by value, so the coroutine owns its
    // arguments for as long as it runs.
    auto out = run_async(
        [](SocketAddr addr, tamba::crypto::DeviceIdentity id,
           HandshakePayload p) -> boost::asio::awaitable<HandshakeResult<HandshakeOutcome>> {
          auto t = co_await tcp_connect_timeout(addr, std::chrono::seconds(2));
          if (!t) co_return std::move(t).error();
          co_return co_await secure_handshake(std::move(*t), std::move(id), std::move(p),
                                              HandshakeMode::Pair, std::nullopt);
        }(addr, id, std::move(p)));
    ASSERT_TRUE(out.ok()) << out.error().text();
    auto result = run_async(secure_recv_envelope(out->channel.receiver));
    ASSERT_TRUE(result.ok() && result->has_value());
    (void)out->channel.sender.transport().close_write();
  }
  // Switched off after the block above has closed, so that the payload, the channel and the
  // received result are destroyed under watch.
  g_watch = false;
  bool tag_ok = false;
  // Reads up to the CLOSED line; an empty line also ends the loop, so a peer that stops early
  // can't hang it.
  for (std::string l = proc.read_line(); !l.empty(); l = proc.read_line()) {
    if (l == "TAG ok") tag_ok = true;
    if (l.rfind("CLOSED", 0) == 0) break;
  }
  // The peer must have confirmed the tag. Otherwise a count of zero could come from a token that
  // never took part.
  EXPECT_TRUE(tag_ok);
  EXPECT_EQ(g_unwiped.load(), 0);
}

}  // namespace
