/*
 * Builds the stream by appending whole pieces until the asked size is reached: about 80% log
 * lines, 17% spinner runs and 3% full-screen sessions. The pieces share one generator by
 * reference, so adding or removing a single draw changes everything that follows it. The result
 * can run past the requested size, since the last piece is never cut.
 */
#include "bench/term/agent_stream.hpp"

#include <array>
#include <string_view>

namespace tamba::bench {

namespace {

struct Lcg {
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The state wraps modulo 2^64, and only its top 31 bits are returned because the low bits of
    // such a generator repeat quickly.
    return static_cast<std::uint32_t>(s >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

constexpr std::array<std::string_view, 8> kWords = {"reading", "src/main.cpp", "tests",   "passed",
                                                    "the",     "function",     "returns", "error"};
constexpr std::array<std::string_view, 6> kWide = {
    "\u4e2d\u6587", "\u6d4b\u8bd5", "\u30c6\u30b9\u30c8",
    "\U0001F680",   "\u2705",       "\U0001F9EA\uFE0F"};

void words(Lcg& r, std::string& out, int n) {
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    // Draws 0 to 7 index kWords directly; 8 and 9 take a wide entry, about one word in five.
    const auto pick = r.below(10);
    if (pick < 8)
      out += kWords[pick];
    else
      out += kWide[r.below(kWide.size())];
  }
}

void log_line(Lcg& r, std::string& out) {
  switch (r.below(4)) {
    case 0:
      out += "\x1b[38;5;" + std::to_string(r.below(256)) + "m";
      break;
    case 1:
      out += "\x1b[1;3" + std::to_string(r.below(8)) + "m";
      break;
    case 2:
      out += "\x1b[38;2;" + std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) +
             ";" + std::to_string(r.below(256)) + "m";
      break;
    default:
      break;
  }
  out += "\u25cf ";
  out += "\x1b[0m";
  words(r, out, 4 + static_cast<int>(r.below(14)));
  if (r.below(5) == 0) out += "\x1b[K";
  out += "\r\n";
}

void spinner(Lcg& r, std::string& out) {
  static constexpr std::array<std::string_view, 4> kSpin = {"\u280b", "\u2819", "\u2839", "\u2838"};
  for (int i = 0; i < 6; ++i) {
    out += "\r\x1b[2K\x1b[33m";
    out += kSpin[static_cast<std::size_t>(i) % kSpin.size()];
    out += "\x1b[0m Thinking\u2026 (" + std::to_string(r.below(90)) + "s)";
  }
  // Leaves an empty line with the cursor at its start for the next piece.
  out += "\r\x1b[2K";
}

void full_screen(Lcg& r, std::string& out, std::uint16_t rows, std::uint16_t cols) {
  out += "\x1b[?1049h\x1b[?25l";
  const int frames = 20 + static_cast<int>(r.below(20));
  int first = 0;
  for (int f = 0; f < frames; ++f) {
    out += "\x1b[?25l\x1b[H";
    out += "\x1b[1;44m Agent \x1b[0m ~/project\x1b[K\r\n";
    // With 40 rows the conversation fills screen rows 2 to 36, and the box and hint take 37 to 40.
    for (int y = 1; y < rows - 4; ++y) {
      out += "\x1b[" + std::to_string(y + 1) + ";1H";
      out += "\x1b[3" + std::to_string((first + y) % 8) + "m\u2502\x1b[0m ";
      std::string line;
      Lcg lr{static_cast<std::uint64_t>(first + y) * 7919};
      words(lr, line, 6 + static_cast<int>(lr.below(8)));
      out += line;
      out += "\x1b[K";
    }
    out += "\x1b[" + std::to_string(rows - 3) + ";1H\u256d";
    for (int x = 2; x < cols; ++x) out += "\u2500";
    out += "\u256e\r\n\u2502 > ";
    words(r, out, 3);
    out += "\x1b[K\r\n\u2570";
    for (int x = 2; x < cols; ++x) out += "\u2500";
    out += "\u256f\r\n  ? for shortcuts\x1b[K";
    out += "\x1b[" + std::to_string(rows - 2) + ";5H\x1b[?25h";
    first += 1 + static_cast<int>(r.below(3));
  }
  out += "\x1b[?1049l";
}

}  // namespace

std::string agent_stream(std::size_t bytes, std::uint16_t rows, std::uint16_t cols) {
  Lcg r;
  std::string out;
  out.reserve(bytes + 65536);
  while (out.size() < bytes) {
    const auto pick = r.below(100);
    if (pick < 80)
      log_line(r, out);
    else if (pick < 97)
      spinner(r, out);
    else
      full_screen(r, out, rows, cols);
  }
  return out;
}

}  // namespace tamba::bench
