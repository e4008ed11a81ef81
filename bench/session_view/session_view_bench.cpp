// A session view fed about 50 MB of shell output end to end: bash in the
// stand-in computer's pseudo-terminal, the live link, the view's output
// handling and the headless terminal, then the screen rows; beside the
// headless terminal alone fed the same kind of bytes.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support/live_link.hpp"
#include "tamba-core/session/session_view/view.hpp"
#include "tamba-term/screen.hpp"

namespace {

using namespace tamba::core;
using namespace tamba::core::pace;
namespace rt = tamba::core::rt;
namespace term = tamba::term;

// `seq 1 kLast` prints about 54 MB through a terminal (each line ends in
// CR LF there).
constexpr int kLast = 6000000;
constexpr std::size_t kPiece = 32768;

std::string seq_output() {
  std::string out;
  out.reserve(std::size_t{56} << 20);
  for (int i = 1; i <= kLast; ++i) {
    out += std::to_string(i);
    out += "\r\n";
  }
  return out;
}

std::string last_rows(const term::TermEmulator& t) {
  auto r = term::term_screen_reader(t);
  std::string all;
  for (std::uint32_t i = 0; i < term::term_size(t).first; ++i)
    all += term::term_row_text(r, i, 400).first + "\n";
  return all;
}

void BM_TerminalAlone(benchmark::State& state) {
  const std::string bytes = seq_output();
  for (auto _ : state) {
    auto t = term::term_new(24, 80, session_view::kSessionHistoryLines);
    for (std::size_t at = 0; at < bytes.size(); at += kPiece)
      term::term_update(*t, std::string_view(bytes).substr(at, kPiece));
    benchmark::DoNotOptimize(last_rows(*t));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_SessionViewFromStandIn(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("tamba-session-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  tamba::testing::StreamInbox inbox;
  tamba::testing::LiveLink live({"--link", "--shell", "--files-root", root.string()}, inbox.hook());
  rt::SeededRandom random{3};
  auto v = session_view::session_view_new("desk", "s1", 7, "Laptop", 1, 24, 80, true, 0, random);
  auto send = [&](std::vector<Envelope> out) {
    for (auto& e : out) (void)live.senders.main.try_send(std::move(e));
  };
  // Handles messages until a row holds `text`; false after 60 s.
  auto until_row = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto env = inbox.next(deadline);
      if (!env) return false;
      auto out = session_view::session_handle_msg(v, *env);
      send(std::move(out.send));
      if (out.screen_changed && v.terminal &&
          last_rows(*v.terminal).find(text) != std::string::npos)
        return true;
    }
  };
  send({session_view::session_attach_msg(v)});
  if (!until_row("$")) state.SkipWithError("no prompt");
  std::uint64_t bytes = 0;
  int round = 0;
  for (auto _ : state) {
    const std::uint64_t from = v.output_offset;
    // A marker that only the finished command prints.
    const std::string done = "done" + std::to_string(++round);
    std::string cmd = "seq 1 " + std::to_string(state.range(0)) + "; echo " + done + "\r";
    if (auto in = session_view::session_send_input(v, tamba::proto::Bytes::copy(cmd)))
      send({std::move(*in)});
    if (!until_row("\n" + done + "\n")) {
      state.SkipWithError(live.downs.try_recv() ? "the link went down" : "the output did not end");
      break;
    }
    bytes += v.output_offset - from;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

BENCHMARK(BM_TerminalAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SessionViewFromStandIn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Arg(kLast / 10)
    ->Arg(kLast);

}  // namespace
