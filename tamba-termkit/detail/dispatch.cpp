// The VT state machine: controls, escape and control sequences from the
// front end applied to the screens.
#include <algorithm>
#include <string>

#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

namespace {

// Turns parsed terminal input into changes of the terminal state. feed wraps the State in a
// short-lived Machine and passes it to the State's parser as the sink, so text, controls, escapes
// and control sequences come back as callbacks. These dispatch on the final byte, then edit the
// active screen directly or call the shared operations; replies leave through State::answer.
// Machine holds nothing but a reference, so whatever must outlast one feed call lives in State.
// Handlers also end the open character cluster, except where a bell or a style change may fall
// inside one.
constexpr std::size_t kitty_depth = 16;

class Machine final : public ParserSink {
 public:
  explicit Machine(State& s) : s_(s) {}

  void print(const char32_t* cps, std::size_t n) override { detail::print(s_, cps, n); }

  void execute(uint8_t c) override {
    Screen& sc = s_.scr();
    switch (c) {
      case 0x07:
        // Returns before close_cluster, so a bell between a character and its combining mark does
        // not split them.
        ++s_.bells;
        return;
      case 0x08:
        // With a wrap pending, x still names the last column. The first backspace just cancels the
        // wrap and the next one moves: in 80 columns x stays 79, then becomes 78.
        if (sc.pending_wrap)
          sc.pending_wrap = false;
        else if (sc.x > 0)
          --sc.x;
        break;
      case 0x09:
        tab_forward(1);
        break;
      case 0x0A:
      case 0x0B:
      case 0x0C:
        linefeed(s_);
        if (s_.newline_mode) sc.x = 0;
        break;
      case 0x0D:
        sc.x = 0;
        sc.pending_wrap = false;
        break;
      case 0x0E:
        sc.charsets.gl = 1;
        break;
      case 0x0F:
        sc.charsets.gl = 0;
        break;
      default:
        break;
    }
    close_cluster(s_);
  }

  // The close comes first because each path below, even an ignored escape, ends the cluster.
  void esc(char inter, char final) override {
    Screen& sc = s_.scr();
    close_cluster(s_);
    if (inter == '(' || inter == ')') {
      int g = inter == '(' ? 0 : 1;
      // Finals other than these four leave the slot as it was. Designating a set does not select
      // it; that is done by the 0x0E and 0x0F controls through gl.
      if (final == '0')
        sc.charsets.special[g] = true;
      else if (final == 'B' || final == 'A' || final == 'U')
        sc.charsets.special[g] = false;
      return;
    }
    if (inter == '#' && final == '8') return decaln();
    // Drops the remaining escapes with an intermediate, so that ESC # 7 is not mistaken for ESC 7
    // and does not save the cursor.
    if (inter) return;
    switch (final) {
      case '7':
        save_cursor(s_);
        break;
      case '8':
        restore_cursor(s_);
        break;
      case 'D':
        linefeed(s_);
        break;
      case 'E':
        linefeed(s_);
        sc.x = 0;
        break;
      case 'M':
        reverse_index(s_);
        break;
      case 'H':
        // Tab stops belong to the State, not to a screen, so both screens share them.
        s_.tabs[sc.x] = true;
        break;
      case 'c':
        full_reset(s_);
        break;
      case '=':
        s_.set_dec(66, true);
        break;
      case '>':
        s_.set_dec(66, false);
        break;
      default:
        break;
    }
  }

  void csi(const Csi& c) override {
    // A style change between a character and its combining marks leaves
    // them one cluster, as on other terminals; anything else ends it.
    if (c.final == 'm' && c.prefix == 0 && c.inter == 0) return apply_sgr(s_, c);
    close_cluster(s_);
    // Tested ahead of the prefix checks because the prefix picks the keyboard-flag operation. A
    // bare CSI u lands here too and restores the cursor.
    if (c.final == 'u' && c.inter == 0) return kitty(c);
    if (c.prefix == 0 && c.inter == 0) return plain(c);
    if (c.prefix == '?' && c.inter == 0) return priv(c);
    if (c.inter == ' ' && c.final == 'q') return cursor_style(c.at(0, 0));
    if (c.inter == '!' && c.final == 'p') return soft_reset();
    if (c.prefix == '>' && c.final == 'q' && c.inter == 0) {
      std::string v = s_.opt.version_text.value_or("");
      return s_.answer("\x1bP>|" + v + "\x1b\\");
    }
    if (c.prefix == '>' && c.final == 'c') return s_.answer("\x1b[>1;10;0c");
  }

  void osc(std::string_view body) override {
    close_cluster(s_);
    apply_osc(s_, body);
  }

  void dcs(char, char, char, std::string_view) override { close_cluster(s_); }

 private:
  // Moves to the nth stop to the right and never wraps. With stops every 8 columns, x = 10 and n =
  // 2 give 24; with 80 columns, x = 75 ends at 79 because no stop is left. Writing x directly is
  // enough, since a pending wrap has already returned.
  void tab_forward(int n) {
    Screen& sc = s_.scr();
    if (sc.pending_wrap) return;
    int x = sc.x;
    while (n-- > 0) {
      ++x;
      while (x < s_.cols - 1 && !s_.tabs[x]) ++x;
      if (x >= s_.cols - 1) {
        x = s_.cols - 1;
        break;
      }
    }
    sc.x = static_cast<uint16_t>(x);
  }

  // Column 0 acts as a stop even if none is set there: with stops every 8 columns, x = 20 and n =
  // 2 give 8, and a larger n ends at 0.
  void tab_back(int n) {
    Screen& sc = s_.scr();
    int x = sc.x;
    while (n-- > 0 && x > 0) {
      --x;
      while (x > 0 && !s_.tabs[x]) --x;
    }
    move_to(s_, x, sc.y);
  }

  void decaln() {
    Screen& sc = s_.scr();
    for (Line& l : sc.grid) {
      // A new Line also drops the row's styles, links, combining text, wrap flag and prompt mark.
      l = Line(s_.cols);
      for (Cell& cell : l.cells) cell.cp = 'E';
    }
    sc.top = 0;
    sc.bottom = static_cast<uint16_t>(s_.rows - 1);
    move_to(s_, 0, 0);
  }

  void cursor_style(int v) {
    // The range check guards the index into shapes. 0 returns to the unset style; odd values blink
    // and even ones are steady, so 4 is a steady underline and 5 a blinking bar.
    if (v < 0 || v > 6) return;
    s_.cursor_style_set = v != 0;
    static constexpr CursorStyle shapes[] = {
        CursorStyle::Block,     CursorStyle::Block, CursorStyle::Block, CursorStyle::Underline,
        CursorStyle::Underline, CursorStyle::Bar,   CursorStyle::Bar};
    s_.cursor_style = shapes[v];
    s_.set_dec(12, v == 0 || v % 2 == 1);
  }

  // Resets state but no content: the grid, the cursor position, the tab stops and the scrollback
  // stay. Margins, saved cursor and charsets are reset on the active screen only.
  void soft_reset() {
    Screen& sc = s_.scr();
    s_.pen = Pen{};
    s_.insert_mode = false;
    s_.set_dec(6, false);
    s_.set_dec(7, true);
    s_.set_dec(25, true);
    sc.top = 0;
    sc.bottom = static_cast<uint16_t>(s_.rows - 1);
    sc.saved = SavedCursor{};
    sc.charsets = Charsets{};
    sc.pending_wrap = false;
  }

  // Keyboard flags are a stack kept per screen, with the current set at the back.
  void kitty(const Csi& c) {
    Screen& sc = s_.scr();
    auto& st = sc.kitty_stack;
    if (c.prefix == '?') {
      s_.answer("\x1b[?" + std::to_string(sc.kitty_flags()) + "u");
    } else if (c.prefix == '>') {
      // At full depth the oldest entry gives way, so a push still takes effect and the stack stays
      // bounded.
      if (st.size() == kitty_depth) st.erase(st.begin());
      st.push_back(static_cast<uint8_t>(c.at(0, 0) & 0x1F));
    } else if (c.prefix == '<') {
      int n = c.at1(0);
      // Popping more than is there empties the stack instead of wrapping the unsigned size: 5 from
      // 3 entries leaves 0.
      st.resize(st.size() > std::size_t(n) ? st.size() - n : 0);
    } else if (c.prefix == '=') {
      uint8_t f = static_cast<uint8_t>(c.at(0, 0) & 0x1F);
      int how = c.at(1, 1);
      // back() needs an entry to work on. With a top of 5 and f = 1, how = 1 gives 1, how = 2
      // gives 5 and how = 3 gives 4.
      if (st.empty()) st.push_back(0);
      if (how == 1)
        st.back() = f;
      else if (how == 2)
        st.back() |= f;
      else if (how == 3)
        st.back() &= static_cast<uint8_t>(~f);
    } else if (c.prefix == 0) {
      restore_cursor_sco();
    }
  }

  void restore_cursor_sco() { restore_cursor(s_); }

  void priv(const Csi& c) {
    switch (c.final) {
      case 'h':
      case 'l':
        // Modes apply in the order sent, and omitted parameters are skipped instead of being read
        // as mode 0.
        for (int i = 0; i < c.count; ++i)
          if (c.given[i]) apply_mode(s_, static_cast<uint16_t>(c.p[i]), false, c.final == 'h');
        break;
      case 'J':
        erase_display(s_, c.at(0, 0));
        break;
      case 'K':
        erase_line(s_, c.at(0, 0));
        break;
      case 'n':
        if (c.at(0, 0) == 6) cursor_report("?");
        break;
      default:
        break;
    }
  }

  void cursor_report(const char* lead) {
    Screen& sc = s_.scr();
    // Under origin mode the row is reported relative to the top margin: y = 7 with top = 5 gives
    // row 3.
    int y = sc.y - (s_.dec(6) ? sc.top : 0);
    s_.answer(std::string("\x1b[") + lead + std::to_string(y + 1) + ";" + std::to_string(sc.x + 1) +
              "R");
  }

  void plain(const Csi& c) {
    Screen& sc = s_.scr();
    int n = c.at1(0);
    switch (c.final) {
      case '@':
        insert_chars(s_, n);
        break;
      case 'A': {
        // The top margin stops the cursor only if it starts at or below it. With top = 5 and n =
        // 10, y = 7 stops at 5, while y = 3 goes to 0.
        int lim = sc.y >= sc.top ? sc.top : 0;
        move_to(s_, sc.x, std::max(sc.y - n, lim));
        break;
      }
      case 'B':
      case 'e': {
        int lim = sc.y <= sc.bottom ? sc.bottom : s_.rows - 1;
        move_to(s_, sc.x, std::min(sc.y + n, lim));
        break;
      }
      case 'C':
      case 'a':
        move_to(s_, sc.x + n, sc.y);
        break;
      case 'D':
        move_to(s_, sc.x - n, sc.y);
        break;
      case 'E':
        move_to(s_, 0, std::min(sc.y + n, sc.y <= sc.bottom ? int(sc.bottom) : s_.rows - 1));
        break;
      case 'F':
        move_to(s_, 0, std::max(sc.y - n, sc.y >= sc.top ? int(sc.top) : 0));
        break;
      case 'G':
      case '`':
        move_to(s_, n - 1, sc.y);
        break;
      case 'H':
      case 'f':
        // The sequence sends row then column, both from 1, while the call takes x then y from 0:
        // CSI 5;10H becomes x = 9, y = 4.
        move_to_origin(s_, c.at1(1) - 1, n - 1);
        break;
      case 'I':
        tab_forward(n);
        break;
      case 'J':
        erase_display(s_, c.at(0, 0));
        break;
      case 'K':
        erase_line(s_, c.at(0, 0));
        break;
      case 'L':
        insert_lines(s_, n);
        break;
      case 'M':
        delete_lines(s_, n);
        break;
      case 'P':
        delete_chars(s_, n);
        break;
      case 'S':
        scroll_up(s_, n);
        break;
      case 'T':
        // T with several parameters is not a scroll request (xterm uses it for mouse
        // highlighting), so it is ignored.
        if (c.count <= 1) scroll_down(s_, n);
        break;
      case 'X':
        erase_chars(s_, n);
        break;
      case 'Z':
        tab_back(n);
        break;
      case 'b':
        repeat_last(s_, n);
        break;
      case 'c':
        if (c.at(0, 0) == 0) s_.answer("\x1b[?62;22c");
        break;
      case 'd':
        move_to_origin(s_, sc.x, n - 1);
        break;
      case 'g':
        if (c.at(0, 0) == 0)
          s_.tabs[sc.x] = false;
        else if (c.at(0, 0) == 3)
          std::fill(s_.tabs.begin(), s_.tabs.end(), false);
        break;
      case 'h':
      case 'l':
        for (int i = 0; i < c.count; ++i)
          if (c.given[i]) apply_mode(s_, static_cast<uint16_t>(c.p[i]), true, c.final == 'h');
        break;
      case 'm':
        apply_sgr(s_, c);
        break;
      case 'n':
        if (c.at(0, 0) == 5)
          s_.answer("\x1b[0n");
        else if (c.at(0, 0) == 6)
          cursor_report("");
        break;
      case 'r': {
        int top = c.at1(0) - 1, bottom = c.at(1, s_.rows);
        // A bottom of 0 or one past the screen means the last row: on 24 rows, CSI 5;30r gives top
        // = 4 and bottom = 23, both inclusive.
        bottom = std::min<int>(bottom == 0 ? s_.rows : bottom, s_.rows) - 1;
        // A region needs at least two rows; otherwise the old margins and the cursor stay.
        if (top < bottom) {
          sc.top = static_cast<uint16_t>(top);
          sc.bottom = static_cast<uint16_t>(bottom);
          // Homing follows the new margins because under origin mode it goes to sc.top.
          move_to_origin(s_, 0, 0);
        }
        break;
      }
      case 's':
        save_cursor(s_);
        break;
      case 'u':
        restore_cursor(s_);
        break;
      case 't':
        if (c.at(0, 0) == 18)
          s_.answer("\x1b[8;" + std::to_string(s_.rows) + ";" + std::to_string(s_.cols) + "t");
        else if (c.at(0, 0) == 14)
          s_.answer("\x1b[4;" + std::to_string(uint64_t(s_.rows) * s_.opt.cell_height) + ";" +
                    std::to_string(uint64_t(s_.cols) * s_.opt.cell_width) + "t");
        break;
      default:
        break;
    }
  }

  State& s_;
};

}  // namespace

void feed(State& s, std::string_view bytes) {
  Machine m(s);
  s.parser.feed(bytes, m);
}

}  // namespace tamba::termkit::detail
