// Select Graphic Rendition: every attribute is kept, including faint,
// invisible, overline, the underline styles and the underline colour, in
// both the colon and the semicolon forms of extended colours.
#include <algorithm>

#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

namespace {

// The underline style is a number in a bit field, not a flag, so the old value is cleared first; a
// plain OR would turn style 1 into 3 when 2 is set.
void set_underline(Style& st, int u) {
  st.flags = static_cast<uint16_t>((st.flags & ~style_flag::underline_mask) |
                                   ((u & 7) << style_flag::underline_shift));
}

// Clamps before narrowing: 300 becomes 255, where a bare cast would wrap to 44.
uint8_t byte_of(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Reads an extended colour at parameter i (38, 48 or 58); returns the index
// of the last parameter used.
int extended(const Csi& c, int i, StyleColor& out) {
  // Bit i of the mask says that a colon follows parameter i, joining it to the next one.
  bool colon = (c.colon >> i) & 1;
  if (colon) {
    int end = i;
    while (end < c.count - 1 && ((c.colon >> end) & 1)) ++end;
    int n = end - i;  // sub-parameters after the 38
    int kind = c.at(i + 1, -1);
    if (kind == 5 && n >= 2) {
      out = StyleColor{ColorTag::Palette, byte_of(c.at(i + 2, 0)), {}};
    } else if (kind == 2 && n >= 4) {
      // 38:2:10:20:30 has n = 4 and red at i + 2; 38:2::10:20:30 has n = 5, so the empty slot is
      // passed over and red is at i + 3.
      int first = n >= 5 ? i + 3 : i + 2;  // a colour space id may come first
      out = StyleColor{
          ColorTag::Rgb,
          0,
          {byte_of(c.at(first, 0)), byte_of(c.at(first + 1, 0)), byte_of(c.at(first + 2, 0))}};
    }
    // A malformed group leaves the colour as it was but is still consumed whole, so its parts are
    // not read as attributes.
    return end;
  }
  int kind = c.at(i + 1, -1);
  if (kind == 5) {
    if (i + 2 < c.count) out = StyleColor{ColorTag::Palette, byte_of(c.at(i + 2, 0)), {}};
    // A cut-off sequence such as 38;5 sets nothing and ends at the last parameter, so the 5 does
    // not turn on blink.
    return std::min(i + 2, c.count - 1);
  }
  if (kind == 2) {
    if (i + 4 < c.count)
      out = StyleColor{ColorTag::Rgb,
                       0,
                       {byte_of(c.at(i + 2, 0)), byte_of(c.at(i + 3, 0)), byte_of(c.at(i + 4, 0))}};
    return std::min(i + 4, c.count - 1);
  }
  return c.count - 1;  // unknown form: the rest is not ours to read
}

}  // namespace

// Edits the pen's style in place, left to right, and interns only the final result: 1;31 needs one
// table entry, not one for bold and another for bold red.
void apply_sgr(State& s, const Csi& c) {
  Style& st = s.pen.style;
  if (c.count == 0) {
    st = Style{};
    refresh_pen(s);
    return;
  }
  using namespace style_flag;
  for (int i = 0; i < c.count; ++i) {
    int v = c.at(i, 0);
    bool colon = (c.colon >> i) & 1;
    switch (v) {
      case 0:
        st = Style{};
        break;
      case 1:
        st.flags |= bold;
        break;
      case 2:
        st.flags |= faint;
        break;
      case 3:
        st.flags |= italic;
        break;
      case 4:
        if (colon) {
          int u = c.at(i + 1, 1);
          set_underline(st, u <= 5 ? u : 1);
          // Steps over the style number; otherwise the 3 of 4:3 would be read next as italic.
          ++i;
        } else {
          set_underline(st, 1);
        }
        break;
      case 5:
      case 6:
        st.flags |= blink;
        break;
      case 7:
        st.flags |= inverse;
        break;
      case 8:
        st.flags |= invisible;
        break;
      case 9:
        st.flags |= strikethrough;
        break;
      case 21:
        set_underline(st, 2);
        break;
      case 22:
        // One code ends both bold and faint.
        st.flags &= ~(bold | faint);
        break;
      case 23:
        st.flags &= ~italic;
        break;
      case 24:
        set_underline(st, 0);
        break;
      case 25:
        st.flags &= ~blink;
        break;
      case 27:
        st.flags &= ~inverse;
        break;
      case 28:
        st.flags &= ~invisible;
        break;
      case 29:
        st.flags &= ~strikethrough;
        break;
      case 38:
        // The index returned is the last one used; the loop's own increment then moves to the next
        // attribute.
        i = extended(c, i, st.fg);
        break;
      case 39:
        st.fg = StyleColor{};
        break;
      case 48:
        i = extended(c, i, st.bg);
        break;
      case 49:
        st.bg = StyleColor{};
        break;
      case 53:
        st.flags |= overline;
        break;
      case 55:
        st.flags &= ~overline;
        break;
      case 58:
        i = extended(c, i, st.underline_color);
        break;
      case 59:
        st.underline_color = StyleColor{};
        break;
      default:
        // The bright ranges map to palette entries 8 to 15: 90 - 82 = 8 and 107 - 92 = 15.
        if (v >= 30 && v <= 37)
          st.fg = StyleColor{ColorTag::Palette, uint8_t(v - 30), {}};
        else if (v >= 40 && v <= 47)
          st.bg = StyleColor{ColorTag::Palette, uint8_t(v - 40), {}};
        else if (v >= 90 && v <= 97)
          st.fg = StyleColor{ColorTag::Palette, uint8_t(v - 82), {}};
        else if (v >= 100 && v <= 107)
          st.bg = StyleColor{ColorTag::Palette, uint8_t(v - 92), {}};
        // A colon group we do not know is skipped whole.
        while (colon && i < c.count - 1 && ((c.colon >> i) & 1)) ++i;
        break;
    }
  }
  refresh_pen(s);
}

void refresh_pen(State& s) {
  s.pen.style_id = s.styles.intern(s.pen.style);
  // Id 0 for a style that is not the default means the table had no room. Compaction may free
  // entries, so interning is tried once more; it may also decline while its wait counter runs, and
  // the pen then keeps id 0 although its style is intact.
  if (s.pen.style_id == 0 && !(s.pen.style == Style{})) {
    compact_tables(s);
    s.pen.style_id = s.styles.intern(s.pen.style);
  }
}

}  // namespace tamba::termkit::detail
