/*
 * Turns the state of a headless terminal into the next frame, carrying what differs from the last
 * one. ViewBook is the memory between calls: its row hashes pick the screen rows to send, and its
 * history mark tells how many history rows are new. Size and the full flag are settled first, then
 * screen rows, then history through one of two helpers, and last the small state is hashed. The
 * helpers read the size and the full flag, so they must run after both are set.
 */
#include "tamba-core/session/view/frame.hpp"

#include <algorithm>
#include <memory>

#include "tamba-term/asks.hpp"
#include "tamba-term/hash.hpp"
#include "tamba-term/screen.hpp"

namespace tamba::core::view {

namespace {

using term::TermEmulator;

// The alternate screen's history is the region tracker's; it travels on
// from the mark unless the interface's copy no longer lines up.
void alternate_history(TermEmulator& t, ViewBook& book, ViewFrame& f) {
  const term::RegionTracker& region = t.region;
  const std::uint64_t total = region.appended();
  const ViewBook::Mark* mark = book.history_mark ? &*book.history_mark : nullptr;
  // Without a mark everything counts as new; a mark ahead of the total gives 0 instead of wrapping
  // the unsigned subtraction.
  const std::uint64_t fresh = !mark ? total : mark->count <= total ? total - mark->count : 0;
  const auto [a, b] = region.rows_split();
  const std::size_t held = a.size() + b.size();
  // Following needs the same tracker generation and width, and the new rows must still be held.
  // With 100 rows held, a total of 250 and a mark at 240, fresh is 10 and rows 90 to 99 are sent.
  // With a mark at 130, fresh is 120, so rows have been lost in between and all 100 go out as a
  // reset.
  const bool follow = mark && mark->alternate && mark->identity == region.generation() &&
                      mark->columns == f.columns && !f.full && fresh <= held;
  const std::size_t from = follow ? held - fresh : 0;
  // The held rows come in two pieces, read as one sequence: a first, then b.
  for (std::size_t i = from; i < held; ++i)
    f.history_rows.push_back({i < a.size() ? a[i] : b[i - a.size()], 0});
  f.history_reset = !follow;
  f.changed_region_rows = region.rows_filled();
  if (region.scrolled_back() != 0)
    f.region_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(region.scrolled_back(), region.history().size()));
  if (region.band_known()) {
    f.region_top = region.band_top();
    f.region_bottom = region.band_bottom();
  }
  // The alternate flag in the mark makes the first frame after a switch of screens fail the follow
  // test and resend its history.
  book.history_mark = ViewBook::Mark{region.generation(), total, f.columns, true};
}

// Sends the scrollback rows added since the mark, or all of them as a reset. With a mark at 500, a
// count of 512 and 300 rows in scrollback, fresh is 12 and reading starts at row 288. If more rows
// were added than scrollback still holds, there would be a gap, so reading starts at 0.
void normal_history(TermEmulator& t, ViewBook& book, ViewFrame& f) {
  const auto [identity, count] = term::term_history_counters(t);
  const std::uint64_t sb = term::term_scrollback_rows(t);
  const ViewBook::Mark* mark = book.history_mark ? &*book.history_mark : nullptr;
  // The count comparison also keeps the subtraction below from wrapping.
  const bool follow = mark && !mark->alternate && mark->identity == identity &&
                      mark->columns == f.columns && count >= mark->count;
  const std::uint64_t fresh = follow ? count - mark->count : sb;
  const bool reset = f.full || fresh > sb || !follow;
  const std::uint64_t first = reset ? 0 : sb - fresh;
  f.history_reset = reset;
  auto rows = term::term_history_rows(t, first);
  const std::string prompts = term::term_history_prompts(t, first);
  f.history_rows.reserve(rows.size());
  // The prompt string may be shorter than the row list; rows past its end get 0.
  for (std::size_t i = 0; i < rows.size(); ++i)
    f.history_rows.push_back({std::make_shared<const term::Runs>(std::move(rows[i].runs)),
                              static_cast<std::uint8_t>(i < prompts.size() ? prompts[i] : 0)});
  f.region_bottom = sb > 0 ? f.rows : 0;
  book.history_mark = ViewBook::Mark{identity, count, f.columns, false};
}

// Changed rows, history rows, notices and the clipboard stay out of the hash, and region rows
// enter by number alone, so an unchanged summary does not mean an empty frame.
std::uint64_t summary_hash(const ViewFrame& f) {
  term::SipHasher h;
  h.u16(f.cursor_column);
  h.u16(f.cursor_row);
  h.u8(f.cursor_hidden);
  h.u8(f.cursor_shape);
  h.u8(f.cursor_blink);
  h.str(f.pointer_shape);
  h.str(f.title);
  h.u32(f.scrollback_rows);
  h.u32(f.history_in_view);
  h.u8(f.alternate);
  h.u8(f.application_cursor_keys);
  h.u8(f.bracketed_paste);
  h.u8(f.mouse_reporting);
  h.u16(f.region_top);
  h.u16(f.region_bottom);
  h.u32(f.region_count);
  h.u64(f.changed_region_rows.size());
  return h.finish();
}

}  // namespace

std::optional<ViewFrame> session_view_frame(TermEmulator* t, ViewBook& book, bool force) {
  if (!t) return std::nullopt;
  ViewFrame f;
  term::term_region_refresh(*t);
  auto events = term::term_drain_events(*t);
  // Events of any kind set this flag, while only notifications are passed on as notices. It is
  // read before the loop moves events out.
  f.notified = !events.empty();
  for (auto& e : events)
    if (e.kind == term::TermEvent::Kind::Notification) f.notices.push_back(std::move(e));
  // The terminal never answers the program; what it hands on is the
  // program's clipboard write, as data.
  f.clipboard = term::term_take_clipboard(*t);

  const term::TermReader reader = term::term_history_window(*t, book.history_width);
  std::tie(f.rows, f.columns) = term::term_size(*t);
  f.history_in_view = reader.history;
  f.full = force || !book.has_frame || f.rows != book.last_rows ||
           f.history_in_view != book.last_history_in_view;
  // A full frame forgets the old hashes; the resize then covers a changed row count, with 0 for
  // added rows.
  if (f.full) book.row_hashes.assign(reader.rows, 0);
  book.row_hashes.resize(reader.rows, 0);
  // Rows change only through the terminal's writes and resizes; without one
  // since the last frame every stored hash still holds.
  const bool same_content = !f.full && book.content_version == t->content_version;
  for (std::uint32_t i = 0; i < reader.rows && !same_content; ++i) {
    term::StyledRow row = term::term_row_cells(reader, i);
    // The full flag is tested as well as the hash, so a full frame sends a row even if its hash
    // happens to equal the 0 just stored.
    if (!f.full && row.hash == book.row_hashes[i]) continue;
    book.row_hashes[i] = row.hash;
    const bool wrapped = term::term_row_wrapped(reader, i);
    f.changed_rows.push_back({std::move(row), static_cast<std::uint16_t>(i), wrapped});
  }
  book.has_frame = true;
  book.content_version = t->content_version;
  book.last_rows = f.rows;
  book.last_history_in_view = f.history_in_view;

  f.alternate = term::term_alt_screen(reader);
  if (f.alternate)
    alternate_history(*t, book, f);
  else
    normal_history(*t, book, f);

  std::tie(f.cursor_column, f.cursor_row) = term::term_cursor_pos(reader);
  f.cursor_hidden = !term::term_cursor_visible(reader) && f.history_in_view == 0;
  if (const auto shape = term::term_cursor_shape(reader)) {
    // Shifted by one so that 0 can mean the terminal reported no shape.
    f.cursor_shape = static_cast<std::uint8_t>(shape->shape + 1);
    f.cursor_blink = shape->blinking;
  }
  f.pointer_shape = std::string(term::term_mouse_shape_css(reader));
  f.title = term::term_title(*t);
  f.scrollback_rows = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(term::term_scrollback_rows(*t), UINT32_MAX));
  f.application_cursor_keys = term::term_cursor_keys_app(reader);
  f.bracketed_paste = term::term_bracketed_paste(reader);
  f.mouse_reporting = term::term_mouse_reporting(reader);

  // Must come after every hashed field is filled, including the region fields set by the history
  // helpers.
  const std::uint64_t h = summary_hash(f);
  book.summary_changed = h != book.summary_hash;
  book.summary_hash = h;
  return f;
}

}  // namespace tamba::core::view
