// Compaction of the style and link tables: when one is full, only the ids
// that some cell, pen or saved cursor still uses are kept.
#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

namespace {
template <class F>
void each_line(State& s, F&& f) {
  for (Line& l : s.history) f(l);
  for (Line& l : s.primary.grid) f(l);
  for (Line& l : s.alternate.grid) f(l);
}
}  // namespace

void compact_tables(State& s) {
  // A table that stays nearly full after compaction is not compacted again
  // for a while: a flood of new styles must not cost a full scan each.
  if (s.compact_wait > 0) {
    --s.compact_wait;
    return;
  }
  std::vector<bool> styles(s.styles.size()), links(s.links.size());
  auto mark_pen = [&](const Pen& p) {
    if (p.style_id < styles.size()) styles[p.style_id] = true;
    if (p.link < links.size()) links[p.link] = true;
  };
  each_line(s, [&](Line& l) {
    for (const Cell& c : l.cells) {
      styles[c.style] = true;
      links[c.link] = true;
    }
  });
  mark_pen(s.pen);
  mark_pen(s.primary.saved.pen);
  mark_pen(s.alternate.saved.pen);
  std::vector<uint16_t> smap, lmap;
  s.styles.compact(styles, smap);
  s.forget_blank_cache();
  s.links.compact(links, lmap);
  auto remap = [&](uint16_t& id, const std::vector<uint16_t>& m) {
    id = id < m.size() ? m[id] : 0;
  };
  each_line(s, [&](Line& l) {
    for (Cell& c : l.cells) {
      remap(c.style, smap);
      remap(c.link, lmap);
    }
  });
  for (Pen* p : {&s.pen, &s.primary.saved.pen, &s.alternate.saved.pen}) {
    remap(p->style_id, smap);
    remap(p->link, lmap);
  }
  constexpr std::size_t crowded = Interner<Style, StyleHash>::limit / 4 * 3;
  if (s.styles.size() > crowded || s.links.size() > crowded) s.compact_wait = 4096;
}

}  // namespace tamba::termkit::detail
