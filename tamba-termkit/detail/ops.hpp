// The operations the VT state machine applies to the screens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamba-termkit/detail/state.hpp"

namespace tamba::termkit::detail {

// grid.cpp: cursor, scrolling, erasing, inserting and deleting.
void close_cluster(State& s);
void move_to(State& s, int x, int y);         // clamps; clears the pending wrap
void move_to_origin(State& s, int x, int y);  // y relative to the origin mode's top
void linefeed(State& s);
void reverse_index(State& s);
void scroll_up(State& s, int n);  // within the scroll region
void scroll_down(State& s, int n);
void erase_display(State& s, int mode);
void erase_line(State& s, int mode);
void erase_chars(State& s, int n);
void insert_chars(State& s, int n);
void delete_chars(State& s, int n);
void insert_lines(State& s, int n);
void delete_lines(State& s, int n);
void push_history(State& s, Line&& line);
void trim_history(State& s);
void fix_wide_at(Line& line, uint16_t x, const Cell& blank);  // before overwriting column x
void save_cursor(State& s);
void restore_cursor(State& s);
void set_alt_screen(State& s, bool on, bool clear_alt, bool cursor);
void reset_screen(Screen& scr, uint16_t cols, uint16_t rows);
void full_reset(State& s);

// print.cpp: text.
void print(State& s, const char32_t* cps, std::size_t n);
void repeat_last(State& s, int n);

// resize.cpp
void resize_screens(State& s, uint16_t cols, uint16_t rows);

// dispatch.cpp: the whole write path.
void feed(State& s, std::string_view bytes);

// sgr.cpp / osc.cpp / modes.cpp
void apply_sgr(State& s, const Csi& csi);
void apply_osc(State& s, std::string_view body);
void apply_mode(State& s, uint16_t mode, bool ansi, bool on);
void refresh_pen(State& s);
void compact_tables(State& s);

}  // namespace tamba::termkit::detail
