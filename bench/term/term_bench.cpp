// ~50 MB of agent-like output through our headless terminal (rows read and
// the region analysis run as a watched session would), beside libvterm's
// screen layer (the packaged alternative, cells read at the same pace) and
// its bare state layer with no-op callbacks (the floor). Then the cost of a
// view frame of an unchanged 120x40 screen, with and without a write that
// leaves the rows as they were.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <string>
#include <string_view>

#include "bench/term/agent_stream.hpp"
#include "tamba-core/session/view/frame.hpp"
#include "tamba-term/lib.hpp"
#include "tamba-term/screen.hpp"

namespace {

constexpr std::uint16_t kRows = 40, kCols = 120;
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kReadEvery = 16;  // chunks between two screen reads

const std::string& stream() {
  static const std::string s = tamba::bench::agent_stream(50u << 20, kRows, kCols);
  return s;
}

template <class Feed, class Read>
void feed_all(Feed&& feed, Read&& read) {
  const std::string& s = stream();
  std::size_t n = 0;
  for (std::size_t off = 0; off < s.size(); off += kChunk) {
    feed(std::string_view(s).substr(off, kChunk));
    if (++n % kReadEvery == 0) read();
  }
}

void BM_HeadlessTerminal(benchmark::State& state) {
  namespace term = tamba::term;
  std::uint64_t sink = 0;
  (void)stream();  // made before the clock starts
  for (auto _ : state) {
    auto t = term::term_new(kRows, kCols, 10000);
    feed_all([&](std::string_view b) { term::term_update(*t, b); },
             [&] {
               term::term_region_refresh(*t);
               const term::TermReader r = term::term_screen_reader(*t);
               for (std::uint32_t y = 0; y < r.rows; ++y) sink += term::term_row_cells(r, y).hash;
             });
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

void BM_VTermScreen(benchmark::State& state) {
  std::uint64_t sink = 0;
  (void)stream();  // made before the clock starts
  for (auto _ : state) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    feed_all([&](std::string_view b) { vterm_input_write(vt, b.data(), b.size()); },
             [&] {
               VTermScreenCell cell;
               for (int y = 0; y < kRows; ++y)
                 for (int x = 0; x < kCols; ++x) {
                   vterm_screen_get_cell(screen, {y, x}, &cell);
                   sink += cell.chars[0] + cell.fg.type;
                 }
             });
    vterm_free(vt);
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

int glyph(VTermGlyphInfo*, VTermPos, void*) { return 1; }
int move_cursor(VTermPos, VTermPos, int, void*) { return 1; }
int scroll_rect(VTermRect, int, int, void*) { return 1; }
int move_rect(VTermRect, VTermRect, void*) { return 1; }
int erase(VTermRect, int, void*) { return 1; }
int init_pen(void*) { return 1; }
int set_pen(VTermAttr, VTermValue*, void*) { return 1; }
int set_term_prop(VTermProp, VTermValue*, void*) { return 1; }
int bell(void*) { return 1; }
int resize(int, int, VTermPos*, void*) { return 1; }
int set_line_info(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

void BM_VTermStateFloor(benchmark::State& state) {
  static const VTermStateCallbacks callbacks = {glyph, move_cursor, scroll_rect,  move_rect,
                                                erase, init_pen,    set_pen,      set_term_prop,
                                                bell,  resize,      set_line_info};
  (void)stream();
  for (auto _ : state) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermState* st = vterm_obtain_state(vt);
    vterm_state_set_callbacks(st, &callbacks, nullptr);
    vterm_state_reset(st, 1);
    feed_all([&](std::string_view b) { vterm_input_write(vt, b.data(), b.size()); }, [] {});
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

void BM_ViewFrameUnchanged(benchmark::State& state) {
  namespace term = tamba::term;
  auto t = term::term_new(kRows, kCols, 10000);
  term::term_update(*t, std::string_view(stream()).substr(0, 1 << 20));
  tamba::core::view::ViewBook book;
  (void)tamba::core::view::session_view_frame(t.get(), book, false);
  for (auto _ : state) {
    auto f = tamba::core::view::session_view_frame(t.get(), book, false);
    benchmark::DoNotOptimize(f);
  }
}

// Output arrived but left every row as it was (a cursor move): the rows are
// built again and compared by hash, and none travels.
void BM_ViewFrameRewritten(benchmark::State& state) {
  namespace term = tamba::term;
  auto t = term::term_new(kRows, kCols, 10000);
  term::term_update(*t, std::string_view(stream()).substr(0, 1 << 20));
  tamba::core::view::ViewBook book;
  (void)tamba::core::view::session_view_frame(t.get(), book, false);
  for (auto _ : state) {
    term::term_update(*t, "\x1b[1;1H");
    auto f = tamba::core::view::session_view_frame(t.get(), book, false);
    benchmark::DoNotOptimize(f);
  }
}

BENCHMARK(BM_HeadlessTerminal)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_VTermScreen)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_VTermStateFloor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ViewFrameUnchanged);
BENCHMARK(BM_ViewFrameRewritten);

}  // namespace
