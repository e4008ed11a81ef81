// Generated terminal output for the tests: an agent-like session (colours,
// wide characters, emoji, cursor motion, alternate-screen redraws) and a
// script of the sequences that need care.
#pragma once

#include <cstdint>
#include <string>

namespace tamba::termkit::testing {

// Deterministic; about `lines` lines of output. `tmux_safe` leaves out what
// tmux draws differently by design (grapheme clusters wider than their first
// code point, OSC 133 marks, kitty flags).
inline std::string agent_stream(int lines, bool tmux_safe = false) {
  uint32_t seed = 12345;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const char* words[] = {"read",
                         "file",
                         "src/main.cpp",
                         "\xe4\xb8\xad\xe6\x96\x87",
                         "ok",
                         "\xf0\x9f\x98\x80",
                         "error:",
                         "caf\xc3\xa9",
                         "e\xcc\x81t\xc3\xa9",
                         "\xe2\x94\x82",
                         "--flag",
                         "\xf0\x9f\x9a\x80"};
  std::string out = "\x1b]0;agent\x07";
  for (int i = 0; i < lines; ++i) {
    switch (rnd(12)) {
      case 0:
        out += "\x1b[?1049h\x1b[H\x1b[2J\x1b[7m status \x1b[0m\x1b[3;5H\x1b[38;5;" +
               std::to_string(rnd(256)) + "mpanel\x1b[0m\x1b[5;1H";
        for (int k = 0; k < 4; ++k) out += std::string("row ") + words[rnd(12)] + "\x1b[K\r\n";
        out += "\x1b[?1049l";
        break;
      case 1:
        out += "\x1b[s\x1b[1;1H\x1b[2Kheader " + std::to_string(i) + "\x1b[u";
        break;
      case 2:
        out += "\x1b[38;2;" + std::to_string(rnd(256)) + ";10;200m\x1b[1m" + words[rnd(12)] +
               "\x1b[22;39m ";
        break;
      case 3:
        out += "\x1b[4mlink\x1b[24m \x1b]8;;https://example.test/" + std::to_string(i) +
               "\x1b\\here\x1b]8;;\x1b\\ ";
        break;
      case 4:
        out += "\x1b[?25l\r\x1b[2K> " + std::string(words[rnd(12)]) + "\x1b[?25h";
        break;
      case 5:
        if (!tmux_safe) out += "\x1b]133;A\x07$ ";
        out += "cmd " + std::to_string(i);
        break;
      default: {
        int n = 1 + rnd(14);
        for (int k = 0; k < n; ++k) {
          out += words[rnd(12)];
          out += ' ';
        }
        break;
      }
    }
    out += rnd(3) == 0 ? "\r\n" : " ";
  }
  return out;
}

// Sequences whose bytes need care, in one script.
inline std::string edge_script() {
  return "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x1b]0;ti\x1btle\x1b\\"
         "\x1b]2;title two\x07\x1b[?1;2004;1049h\x1b[31m\x1b"
         "7\x1b[32m\x1b"
         "8x"
         "\x1b[4:3;58:2::1:2:3mcurly\x1b[0mab\x1b[3b\x1b]8;;http://x.test\x1b\\L\x1b]8;;\x07"
         "e\xcc\x81\xe2\x9d\xa4\xef\xb8\x8f\x1b[?1049l\x1b[>3u\x1b[5;3H\x1b[2@\x1b[1;2;3;4;5;6;7;"
         "8;9;10;11;12;13;14;15;16;17;18;19;20;1mB\x1b[0m\x1b[?25l\x1b[2 q\r\n\x1b]52;c;aGk=\x07"
         "\xff\xc3z\x1bP1$qm\x1b\\\x1b[?1000;1006h\x1b[38;5;100;48;2;1;2;3mC";
}

}  // namespace tamba::termkit::testing
