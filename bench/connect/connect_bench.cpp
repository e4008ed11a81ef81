// Connect to a ready link on loopback beside the bare direct dial it wraps
// (TCP, Noise connect, verdict), against one stand-in computer.
#include <benchmark/benchmark.h>

#include <thread>

#include "support/computer.hpp"
#include "tamba-core/service/connect/connect.hpp"

namespace {
using namespace tamba::core;
using namespace tamba::core::secure;
namespace rt = tamba::core::rt;

struct Setup {
  tamba::testing::StandInComputer computer{{"--result", "1"}};
  rt::Runtime runtime{2, "connect-bench"};
  dial::DialTarget target{"DEV1", "Studio", tamba::crypto::identity_generate(),
                          HandshakeMode::Connect, computer.key()};
  HandshakePayload greeting = connect::own_greeting("Bench phone", 2);
  // The stand-in prints a few lines a connection; a full pipe would stall it.
  Setup() {
    std::thread([this] {
      while (!computer.line().empty()) {
      }
    }).detach();
  }
};
Setup& setup() {
  static Setup s;
  return s;
}

void BM_BareDirectDial(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto out = rt::block_on(s.runtime.executor(),
                            dial::client_dial_addr(s.computer.addr(), s.target, s.greeting));
    if (!out) state.SkipWithError(out.error().text().c_str());
  }
}
BENCHMARK(BM_BareDirectDial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectToLinkReady(benchmark::State& state) {
  auto& s = setup();
  const auto a = s.computer.addr();
  connect::ConnectRequest r{s.target, s.greeting, {}, {{a.ip, a.port}}, {}};
  connect::Paths paths{connect::direct_path(rt::system_clock()), {}, {}};
  for (auto _ : state) {
    auto out = rt::block_on(s.runtime.executor(), connect::connect_task(r, paths, {}));
    if (!std::holds_alternative<connect::Linked>(out)) state.SkipWithError("no link");
  }
}
BENCHMARK(BM_ConnectToLinkReady)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
