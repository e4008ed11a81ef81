// Recorded output of full-screen programs (tests/term/screens, made by
// record.sh there) and the random points at which the tests cut it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tamba::term::testing {

struct Recording {
  const char* file;
  std::uint16_t rows, cols;
};

// An editor, a pager and an agent's interface.
inline constexpr Recording kRecordings[] = {
    {"vim.bin", 24, 80}, {"less.bin", 24, 80}, {"agent.bin", 30, 80}};

inline std::string recording_bytes(const Recording& r) {
  std::ifstream in(std::string(TAMBA_SOURCE_DIR) + "/tests/term/screens/" + r.file,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the shell showed before the program started: enough lines to leave a
// primary history behind.
inline std::string shell_output(int lines) {
  std::string s = "$ make\r\n";
  for (int i = 0; i < lines; ++i)
    s += "[" + std::to_string(i) + "] building part " + std::to_string(i) + "\r\n";
  return s + "$ ";
}

// Sorted cut points in [1, size]: `n` random ones (inside escape sequences
// and UTF-8 characters too), both sides of every alternate-screen switch,
// and the end.
inline std::vector<std::size_t> cut_points(std::string_view bytes, unsigned seed, int n = 60) {
  std::vector<std::size_t> cuts;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> any(1, bytes.size());
  for (int i = 0; i < n; ++i) cuts.push_back(any(rng));
  for (std::string_view mark : {"\x1b[?1049h", "\x1b[?1049l"})
    for (std::size_t at = bytes.find(mark); at != std::string_view::npos;
         at = bytes.find(mark, at + 1)) {
      if (at > 0) cuts.push_back(at);
      cuts.push_back(at + mark.size());
    }
  cuts.push_back(bytes.size());
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace tamba::term::testing
