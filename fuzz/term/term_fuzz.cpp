// Program output through the headless terminal: feeds cut where the input
// says, resizes, key encodes and view frames in between. No crash, no
// sanitizer report; the screen does not depend on how the bytes were cut;
// a frame right after a forced one carries no rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamba-core/session/view/frame.hpp"
#include "tamba-term/asks.hpp"
#include "tamba-term/lib.hpp"
#include "tamba-term/screen.hpp"

namespace {

using namespace tamba;

// Where the input cuts the feeds: two bytes that never occur in UTF-8.
constexpr std::string_view kCut = "\xff\xfe";

std::uint64_t screen_hash(const term::TermEmulator& t) {
  const term::TermReader r = term::term_screen_reader(t);
  std::uint64_t h = 0;
  for (std::uint32_t y = 0; y < r.rows; ++y) h = h * 31 + term::term_row_cells(r, y).hash;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t rows = 1 + data[0] % 40;
  const std::uint16_t cols = 1 + data[1] % 120;
  const std::uint64_t history = data[2] % 4 == 0 ? 0 : 50;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);

  auto whole = term::term_new(rows, cols, history);
  auto cut = term::term_new(rows, cols, history);
  core::view::ViewBook book;
  std::string all;
  std::size_t step = 0;
  while (!in.empty()) {
    const std::size_t at = in.find(kCut);
    const std::string_view piece = in.substr(0, at);
    in = at == std::string_view::npos ? std::string_view{} : in.substr(at + kCut.size());
    term::term_update(*cut, piece);
    all.append(piece);
    switch (step++ % 4) {
      case 0:
        (void)core::view::session_view_frame(cut.get(), book, false);
        break;
      case 1:
        (void)term::term_encode_key(*cut, term::term_key_event_new("ArrowUp", 0));
        (void)term::term_encode_key(*cut, term::term_key_event_new("Enter", 1));
        break;
      case 2:
        term::term_region_refresh(*cut);
        (void)term::term_history_rows(*cut, 0);
        break;
      default:
        break;
    }
  }
  term::term_update(*whole, all);
  if (screen_hash(*whole) != screen_hash(*cut)) std::abort();

  (void)core::view::session_view_frame(cut.get(), book, true);
  const auto again = core::view::session_view_frame(cut.get(), book, false);
  if (!again || !again->changed_rows.empty() || again->full) std::abort();

  term::term_resize(*cut, static_cast<std::uint16_t>(cols + 3), rows);
  (void)core::view::session_view_frame(cut.get(), book, false);
  return 0;
}
