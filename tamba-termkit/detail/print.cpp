// Text: code points become cells. Under the grapheme policy a whole
// extended grapheme cluster (Unicode 15, utf8proc) shares one cell and an
// emoji presentation selector widens it; under the code point policy only
// zero-width code points join the previous cell.
#include <algorithm>
#include <array>

#include <utf8proc.h>

#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

namespace {

// DEC special graphics for 0x5F-0x7E.
constexpr char16_t line_drawing[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

// Code points kept of one cluster, the first included.
constexpr std::size_t max_cluster = 32;

int charwidth(char32_t cp) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 1 : std::min(w, 2);
}

int cp_width(char32_t cp) {
  if (cp < 0x7F) return cp >= 0x20 ? 1 : 0;
  // The basic plane's widths, looked up once: most text stays in it.
  static const std::array<int8_t, 0x10000> plane = [] {
    std::array<int8_t, 0x10000> t{};
    for (char32_t c = 0; c < 0x10000; ++c) t[c] = static_cast<int8_t>(charwidth(c));
    return t;
  }();
  return cp < 0x10000 ? plane[cp] : charwidth(cp);
}

bool is_pictographic(char32_t cp) {
  auto bc = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass;
  return bc == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || bc == UTF8PROC_BOUNDCLASS_E_BASE ||
         bc == UTF8PROC_BOUNDCLASS_E_BASE_GAZ || bc == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR;
}

void advance(State& s, int w) {
  Screen& sc = s.scr();
  int x = sc.x + w;
  if (x >= s.cols) {
    sc.x = static_cast<uint16_t>(s.cols - 1);
    sc.pending_wrap = s.dec(7);
  } else {
    sc.x = static_cast<uint16_t>(x);
  }
}

void wrap_now(State& s) {
  Screen& sc = s.scr();
  sc.grid[sc.y].wrapped = true;
  sc.x = 0;
  sc.pending_wrap = false;
  if (sc.y == sc.bottom)
    scroll_up(s, 1);
  else if (sc.y < s.rows - 1)
    ++sc.y;
}

// Places a new cluster starting with `cp` at the cursor.
void put(State& s, char32_t cp, int w) {
  Screen& sc = s.scr();
  bool wrap = s.dec(7);
  if (sc.pending_wrap && wrap) wrap_now(s);
  if (w == 2 && sc.x == s.cols - 1) {
    if (!wrap || s.cols < 2) {  // no room for it
      s.cluster_open = false;
      return;
    }
    Line& l = sc.grid[sc.y];
    Cell head = s.blank_cell();
    fix_wide_at(l, sc.x, head);
    head.wide = CellWide::SpacerHead;
    l.cells[sc.x] = head;
    l.drop_extra(sc.x);
    wrap_now(s);
  }
  if (s.insert_mode) {
    bool open = s.cluster_open;
    insert_chars(s, w);
    s.cluster_open = open;
  }
  Line& l = sc.grid[sc.y];
  // Only a wide character being overwritten needs the blank.
  if (l.cells[sc.x].wide != CellWide::Narrow ||
      (w == 2 && sc.x + 1u < l.cells.size() && l.cells[sc.x + 1].wide != CellWide::Narrow)) {
    Cell blank = s.blank_cell();
    fix_wide_at(l, sc.x, blank);
    if (w == 2) fix_wide_at(l, sc.x + 1, blank);
  }
  Cell& c = l.cells[sc.x];
  if (c.flags & cell_grapheme) l.drop_extra(sc.x);
  c = Cell{cp, s.pen.style_id, s.pen.link, w == 2 ? CellWide::Wide : CellWide::Narrow, 0};
  if (w == 2) {
    l.cells[sc.x + 1] = Cell{0, s.pen.style_id, s.pen.link, CellWide::SpacerTail, 0};
  }
  s.cluster_x = sc.x;
  s.cluster_y = sc.y;
  s.cluster_last_cp = cp;
  s.last_cluster.assign(1, cp);
  s.last_width = static_cast<uint8_t>(w);
  advance(s, w);
  s.cluster_open = true;
}

// Adds `cp` to the open cluster; widens a narrow emoji that gained a
// presentation selector or a second regional indicator.
void join(State& s, char32_t cp) {
  Screen& sc = s.scr();
  Line& l = sc.grid[s.cluster_y];
  Cell& c = l.cells[s.cluster_x];
  // A program can send combining marks without end: past the bound they
  // still belong to the cluster but are not kept.
  if (s.last_cluster.size() < max_cluster) {
    l.extra_slot(s.cluster_x).push_back(cp);
    s.last_cluster.push_back(cp);
  }
  c.flags |= cell_grapheme;
  s.cluster_last_cp = cp;
  if (s.opt.width_policy != WidthPolicy::Graphemes || c.wide != CellWide::Narrow) return;
  bool widen = (cp == 0xFE0F && is_pictographic(c.cp)) ||
               (cp >= 0x1F1E6 && cp <= 0x1F1FF && c.cp >= 0x1F1E6 && c.cp <= 0x1F1FF);
  // Only when the cursor still sits right after the cell and there is room.
  if (!widen || s.cluster_y != sc.y || sc.pending_wrap || sc.x != s.cluster_x + 1 || sc.x >= s.cols)
    return;
  Cell blank = s.blank_cell();
  fix_wide_at(l, sc.x, blank);
  c.wide = CellWide::Wide;
  l.drop_extra(sc.x);
  l.cells[sc.x] = Cell{0, c.style, c.link, CellWide::SpacerTail, 0};
  s.last_width = 2;
  advance(s, 1);
}

// Writes the plain ASCII characters from cps[i] on, as far as the cursor's
// row has room, the way put() would one by one; returns how many it took.
std::size_t put_ascii_run(State& s, const char32_t* cps, std::size_t i, std::size_t n) {
  Screen& sc = s.scr();
  if (sc.pending_wrap) {
    if (!s.dec(7)) return 0;
    wrap_now(s);
  }
  Line& l = sc.grid[sc.y];
  const std::size_t row_end = std::min<std::size_t>(s.cols, l.cells.size());
  if (sc.x >= row_end) return 0;
  const std::size_t room = row_end - sc.x;
  std::size_t k = 0;
  uint16_t x = sc.x;
  const uint16_t style = s.pen.style_id, link = s.pen.link;
  while (k < room && i + k < n && cps[i + k] >= 0x20 && cps[i + k] < 0x7F) {
    Cell& c = l.cells[x];
    if (c.wide != CellWide::Narrow) fix_wide_at(l, x, s.blank_cell());
    if (c.flags & cell_grapheme) l.drop_extra(x);
    c = Cell{cps[i + k], style, link, CellWide::Narrow, 0};
    ++x;
    ++k;
  }
  if (k == 0) return 0;
  const char32_t last = cps[i + k - 1];
  s.cluster_x = static_cast<uint16_t>(x - 1);
  s.cluster_y = sc.y;
  s.cluster_last_cp = last;
  s.last_cluster.assign(1, last);
  s.last_width = 1;
  s.grapheme_state = 0;
  sc.x = static_cast<uint16_t>(x - 1);
  advance(s, 1);
  s.cluster_open = true;
  return k;
}

}  // namespace

void print(State& s, const char32_t* cps, std::size_t n) {
  const bool graphemes = s.opt.width_policy == WidthPolicy::Graphemes;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = cps[i];
    const Charsets& cs = s.scr().charsets;
    // Runs of plain ASCII: nothing to join, one cell each.
    if (cp >= 0x20 && cp < 0x7F && !s.insert_mode && !cs.special[cs.gl] &&
        (!s.cluster_open || s.cluster_last_cp < 0x80)) {
      if (std::size_t k = put_ascii_run(s, cps, i, n)) {
        i += k - 1;
        continue;
      }
    }
    if (cs.special[cs.gl] && cp >= 0x5F && cp <= 0x7E) cp = line_drawing[cp - 0x5F];
    if (s.cluster_open) {
      bool joins;
      if (graphemes) {
        joins =
            (cp >= 0x80 || s.cluster_last_cp >= 0x80) &&
            !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(s.cluster_last_cp),
                                              static_cast<utf8proc_int32_t>(cp), &s.grapheme_state);
      } else {
        joins = cp >= 0x80 && cp_width(cp) == 0;
      }
      if (joins) {
        join(s, cp);
        continue;
      }
    } else {
      s.grapheme_state = 0;
    }
    int w = cp_width(cp);
    if (w == 0) {
      // A zero-width code point with nothing to join is dropped.
      s.cluster_open = false;
      continue;
    }
    if (cp < 0x80) s.grapheme_state = 0;
    put(s, cp, w);
  }
}

void repeat_last(State& s, int n) {
  if (s.last_cluster.empty()) return;
  std::u32string cluster = s.last_cluster;
  int w = s.last_width;
  n = std::min(n, int(s.cols) * int(s.rows));
  for (int i = 0; i < n; ++i) {
    put(s, cluster[0], w);
    Screen& sc = s.scr();
    if (cluster.size() > 1) {
      Line& l = sc.grid[s.cluster_y];
      l.extra_slot(s.cluster_x).assign(cluster.begin() + 1, cluster.end());
      l.cells[s.cluster_x].flags |= cell_grapheme;
    }
  }
  s.last_cluster = cluster;
  close_cluster(s);
}

}  // namespace tamba::termkit::detail
