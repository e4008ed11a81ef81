/*
 * Reads grid rows of a terminal cell by cell, either as styled runs or as plain text. The styled
 * path encodes a cell's colours and flags, checks its link, feeds the cell to the hash and then
 * extends the last run or opens a new one. A shortcut takes plain ASCII cells that continue the
 * last run without decoding their style again. Text lines go through a scratch terminal and are
 * read back by the same styled path, so their runs have the same form as those of a live screen.
 */
#include "tamba-term/row_build.hpp"

#include <algorithm>

#include "tamba-base/text.hpp"
#include "tamba-term/hash.hpp"
#include "tamba-term/lib.hpp"

namespace tamba::term {

namespace tk = tamba::termkit;

// The tag in the top byte keeps palette entry 0 and RGB black apart from the default colour 0.
// Palette entry 1 gives 0x01000001, and RGB 255, 0, 16 gives 0x02FF0010.
std::uint32_t color_code(const tk::StyleColor& c) noexcept {
  switch (c.tag) {
    case tk::ColorTag::Palette:
      return kColorPalette | c.palette;
    case tk::ColorTag::Rgb:
      return kColorRgb | (std::uint32_t{c.rgb.r} << 16) | (std::uint32_t{c.rgb.g} << 8) | c.rgb.b;
    case tk::ColorTag::None:
      break;
  }
  return 0;
}

bool link_acceptable(std::string_view uri) noexcept {
  if (uri.empty() || uri.size() > kLinkMaxBytes) return false;
  std::size_t pos = 0;
  while (pos < uri.size()) {
    const auto c = utf8_next(uri, pos);
    // The test needs decoded characters: a control such as U+0085 takes two bytes in UTF-8. Text
    // that fails to decode is refused too.
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return true;
}

namespace {

std::uint8_t run_flags(std::uint16_t f) {
  namespace sf = tk::style_flag;
  std::uint8_t out = 0;
  if (f & sf::bold) out |= run_flag::bold;
  if (f & sf::faint) out |= run_flag::faint;
  if (f & sf::italic) out |= run_flag::italic;
  if (f & sf::inverse) out |= run_flag::inverse;
  if (f & sf::strikethrough) out |= run_flag::strikethrough;
  if (f & sf::overline) out |= run_flag::overline;
  if (f & sf::invisible) out |= run_flag::invisible;
  return out;
}

std::uint8_t underline_of(const tk::Style& s) {
  const auto u = static_cast<std::uint8_t>(s.underline());
  // An unknown underline kind still shows as underlined, and the result stays within 0 to 5.
  return u > 5 ? 1 : u;
}

// A written space is as blank as an erased cell.
bool holds_text(const tk::CellInfo& c) {
  // A space with combining marks is a grapheme cell, so it counts as text.
  return c.has_text && !(c.codepoint == ' ' && c.content == tk::CellContentTag::Codepoint);
}

bool same_style(const Run& r, std::uint32_t fg, std::uint32_t bg, std::uint8_t flags,
                std::uint8_t ul, std::uint32_t ulc, const std::optional<std::string_view>& link) {
  if (r.fg != fg || r.bg != bg || r.flags != flags || r.underline != ul || r.underline_color != ulc)
    return false;
  if (r.link.has_value() != link.has_value()) return false;
  return !link || *r.link == *link;
}

}  // namespace

StyledRow term_row_build(const tk::Terminal& kit, tk::PointTag tag, std::uint32_t row,
                         std::uint16_t cols, bool with_hash) {
  StyledRow out;
  // One buffer per thread serves all rows, so each call has to clear it first.
  thread_local HashBytes h;
  h.clear();
  std::string cluster;
  // The previous run is simple while it only ever took one-character cells.
  bool last_simple = false;
  // Neighbouring cells mostly share a style: decode it once per change.
  const tk::Style* last_style = nullptr;
  std::uint32_t fg = 0, style_bg = 0, ulc = 0;
  std::uint8_t flags = 0, ul = 0;
  const auto head = kit.grid_ref({tag, 0, row});
  // The prompt mark is part of the hash, so a row whose mark changes counts as changed even if its
  // cells do not.
  h.u64(head ? static_cast<std::uint64_t>(head->row_semantic_prompt()) : 0);
  const std::uint16_t end = head ? std::min(cols, head->row_cols()) : 0;
  // Set while the last run can take a plain ASCII cell of the last style
  // as it is: the common case, handled without decoding anything.
  bool plain_run = false;
  // The encoded style fields that follow the character in the hash on the fast path, filled once
  // by the slow path instead of for each cell.
  char plain_after[18];
  for (std::uint16_t x = 0; x < end; ++x) {
    const tk::GridRef ref = head->at(x);
    const tk::CellInfo cell = ref.cell();
    const char32_t plain_cp = cell.has_text ? cell.codepoint : U' ';
    if (plain_run && plain_cp < 0x80 && !cell.has_hyperlink && cell.wide == tk::CellWide::Narrow &&
        cell.content == tk::CellContentTag::Codepoint && &ref.style_ref() == last_style) {
      const char ch = static_cast<char>(plain_cp);
      if (with_hash) h.plain_cell(ch, plain_after);
      if (ch != ' ') out.used = static_cast<std::uint16_t>(x + 1);
      Run& r = out.runs.back();
      r.text.push_back(ch);
      ++r.width;
      continue;
    }
    plain_run = false;
    // The wide cell before it has already counted this column: a wide character at column 4 has
    // width 2 and sets used to 6.
    if (cell.wide == tk::CellWide::SpacerTail) continue;
    char one[4];
    std::string_view text;
    bool one_char = true;
    if (!cell.has_text || cell.wide == tk::CellWide::SpacerHead) {
      text = " ";
    } else if (cell.content == tk::CellContentTag::CodepointGrapheme) {
      cluster.clear();
      ref.graphemes(cluster);
      text = cluster;
      one_char = utf8_chars(text) == 1;
    } else if (cell.codepoint < 0x80) {
      one[0] = static_cast<char>(cell.codepoint);
      text = std::string_view(one, 1);
    } else {
      cluster.clear();
      utf8_append(cluster, static_cast<char32_t>(cell.codepoint));
      text = cluster;
    }
    const bool wide = cell.wide == tk::CellWide::Wide;
    const std::uint16_t width = wide ? 2 : 1;
    if (holds_text(cell)) out.used = static_cast<std::uint16_t>(x + width);

    const tk::Style& st = ref.style_ref();
    // Styles are compared by address. Equal styles at two addresses only cost another decode, as
    // same_style still lets their cells share a run.
    if (last_style != &st) {
      last_style = &st;
      fg = color_code(st.fg);
      style_bg = color_code(st.bg);
      flags = run_flags(st.flags);
      ul = underline_of(st);
      // Without an underline its colour cannot be seen, so it is zeroed and does not split runs or
      // change the hash.
      ulc = ul != 0 ? color_code(st.underline_color) : 0;
    }
    const bool bg_only = cell.content == tk::CellContentTag::BgColorPalette ||
                         cell.content == tk::CellContentTag::BgColorRgb;
    const std::uint32_t bg = bg_only ? color_code(cell.bg) : style_bg;
    std::optional<std::string_view> link;
    if (cell.has_hyperlink) {
      link = ref.hyperlink_uri();
      if (link && !link_acceptable(*link)) link.reset();
    }

    if (with_hash) h.cell(text, fg, bg, flags, ul, ulc, width, link.value_or(std::string_view{}));

    // What the fast path above may take next: narrow one-character cells
    // of this style, on no background of their own and without a link.
    plain_run = !wide && one_char && !bg_only && !link;
    if (plain_run && with_hash) {
      HashBytes::cell_fields(plain_after, fg, bg, flags, ul, ulc, 1);
      plain_after[17] = static_cast<char>(0xFF);
    }
    // Extending a run adds one character and one cell, which keeps it simple and cuttable. A wide
    // character or a cluster of several characters therefore gets a run of its own: "ab", a wide
    // character and "c" give three runs at columns 0, 2 and 4.
    if (!out.runs.empty() && !wide && last_simple && one_char &&
        same_style(out.runs.back(), fg, bg, flags, ul, ulc, link)) {
      Run& r = out.runs.back();
      r.text += text;
      ++r.width;
      continue;
    }
    Run& r = out.runs.emplace_back();
    r.text.reserve(std::max<std::size_t>(text.size(), 16));
    r.text = text;
    if (link) r.link.emplace(*link);
    r.fg = fg;
    r.bg = bg;
    r.underline_color = ulc;
    r.column = x;
    r.width = width;
    r.flags = flags;
    r.underline = ul;
    last_simple = !wide && one_char;
  }
  // The hash was fed cell by cell, so it still covers the trailing blanks that the trim drops from
  // the runs.
  if (with_hash) out.hash = h.finish();
  term_row_trim(out.runs);
  return out;
}

std::pair<std::string, bool> term_row_plain(const tk::Terminal& kit, tk::PointTag tag,
                                            std::uint32_t row, std::uint16_t limit) {
  std::string text;
  std::uint32_t at = 0;
  const auto head = kit.grid_ref({tag, 0, row});
  const std::uint16_t end = head ? std::min({limit, kit.cols(), head->row_cols()}) : 0;
  for (std::uint16_t x = 0; x < end; ++x) {
    const tk::GridRef ref = head->at(x);
    const tk::CellInfo cell = ref.cell();
    if (!holds_text(cell)) continue;
    if (cell.wide != tk::CellWide::Narrow && cell.wide != tk::CellWide::Wide) continue;
    // Blanks are written only once a later cell holds text, which is why none trail. With "a" at
    // column 0 and "b" at column 4, at is 1 and three spaces go between them.
    text.append(x > at ? x - at : 0, ' ');
    if (cell.content == tk::CellContentTag::Codepoint && cell.codepoint < 0x80)
      text.push_back(static_cast<char>(cell.codepoint));
    else
      ref.graphemes(text);
    at = x + (cell.wide == tk::CellWide::Wide ? 2u : 1u);
  }
  // Must be read before the move below, which may leave text empty.
  const bool any = !text.empty();
  return {std::move(text), any};
}

std::vector<Runs> term_lines_to_rows(const std::vector<std::string>& lines, std::uint32_t width) {
  const auto w = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(width, 1, kColsMax));
  std::unique_ptr<tk::Terminal> scratch;
  // On failure each line still gets an empty row, so the results keep matching the input by index.
  if (tk::Terminal::create(w, 1, term_kit_options(0), scratch) != tk::Result::Success || !scratch)
    return std::vector<Runs>(lines.size());
  std::vector<Runs> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    // The style is reset before the erase, because erasing can fill cells with the current
    // background colour.
    scratch->write("\x1b[0m\x1b[H\x1b[2K");
    scratch->write(line);
    out.push_back(term_row_build(*scratch, tk::PointTag::Active, 0, w, false).runs);
  }
  return out;
}

}  // namespace tamba::term
