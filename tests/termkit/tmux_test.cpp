// tmux as an independent reference: recorded and generated output replayed
// into a tmux pane and into our terminal (with tmux's width policy) must give
// the same screen and history text, cursor, modes and title.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "termkit/dump.hpp"
#include "termkit/streams.hpp"

namespace tamba::termkit {
namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

constexpr const char* end_title = "__replay_end__";

class Tmux {
 public:
  Tmux() {
    char tmpl[] = "/tmp/termkit-tmux-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~Tmux() {
    if (started_) (void)run(tmux() + " kill-server 2>/dev/null");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Replays the bytes into a fresh pane of the given size; true once tmux
  // has taken all of them in (the closing title is shown).
  bool replay(const std::string& bytes, uint16_t cols, uint16_t rows) {
    std::string file = dir_ + "/stream";
    std::ofstream(file, std::ios::binary) << bytes;
    // Raw mode: the pane's tty must pass the bytes through unchanged.
    std::string pane = "stty raw -echo; cat " + quote(file) + "; exec sleep 100000";
    std::string cmd = tmux() + " set -s exit-empty off \\; set -g history-limit 5000 \\; " +
                      "new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
                      " " + quote(pane);
    if (!run(cmd)) return false;
    started_ = true;
    for (int i = 0; i < 3000; ++i) {
      auto title = run(tmux() + " display -p '#{pane_title}'");
      if (title && *title == std::string(end_title) + "\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string display(const std::string& format) {
    return run(tmux() + " display -p " + quote(format)).value_or("?");
  }
  bool resize(uint16_t cols, uint16_t rows) {
    return run(tmux() + " resize-window -x " + std::to_string(cols) + " -y " + std::to_string(rows))
        .has_value();
  }
  std::string capture() { return run(tmux() + " capture-pane -p -S - -E -").value_or("?"); }

 private:
  std::string tmux() const { return "tmux -S " + quote(dir_ + "/sock") + " -f /dev/null"; }
  std::string dir_;
  bool started_ = false;
};

const char* state_format =
    "#{cursor_x} #{cursor_y} cursor=#{cursor_flag} alt=#{alternate_on} insert=#{insert_flag} "
    "ckm=#{keypad_cursor_flag} kpam=#{keypad_flag} wrap=#{wrap_flag} origin=#{origin_flag} "
    "mouse=#{mouse_standard_flag}#{mouse_button_flag}#{mouse_all_flag}#{mouse_sgr_flag} "
    "history=#{history_size} title=#{pane_title}";

std::string our_state(const Terminal& t) {
  CursorState c = t.cursor();
  // tmux keeps a pending wrap as the column past the last one.
  if (c.pending_wrap) ++c.x;
  auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  return std::to_string(c.x) + " " + std::to_string(c.y) + " cursor=" + b(c.visible) +
         " alt=" + b(t.active_screen() == ActiveScreen::Alternate) +
         " insert=" + b(t.mode(4, true)) + " ckm=" + b(t.mode(1)) + " kpam=" + b(t.mode(66)) +
         " wrap=" + b(t.mode(7)) + " origin=" + b(t.mode(6)) + " mouse=" + b(t.mode(1000)) +
         b(t.mode(1002)) + b(t.mode(1003)) + b(t.mode(1006)) +
         " history=" + std::to_string(t.scrollback_rows()) + " title=" + std::string(t.title()) +
         "\n";
}

// What capture-pane prints: history (not on the alternate screen) and
// screen, trailing spaces cut.
std::string our_capture(const Terminal& t) {
  std::string out;
  bool alt = t.active_screen() == ActiveScreen::Alternate;
  uint64_t first = alt ? 0 : 0, count = (alt ? 0 : t.scrollback_rows()) + t.rows();
  for (uint64_t y = first; y < count; ++y) {
    PointTag tag = alt ? PointTag::Active : PointTag::Screen;
    std::string row = testing::row_text(t, tag, static_cast<uint32_t>(y));
    while (row.ends_with(' ')) row.pop_back();
    out += row + "\n";
  }
  return out;
}

void compare(const std::string& name, std::string bytes, uint16_t cols, uint16_t rows,
             uint16_t to_cols = 0, uint16_t to_rows = 0) {
  SCOPED_TRACE(name);
  bytes += std::string("\x1b]2;") + end_title + "\x07";
  Tmux tmux;
  ASSERT_TRUE(tmux.replay(bytes, cols, rows)) << "tmux did not take the stream";
  auto ours = testing::make_term(cols, rows, 5000, WidthPolicy::Codepoint);
  ours->write(bytes);
  if (to_cols) {
    ASSERT_TRUE(tmux.resize(to_cols, to_rows));
    ASSERT_EQ(ours->resize(to_cols, to_rows), Result::Success);
  }
  std::string want = tmux.capture();
  std::string got = our_capture(*ours);
  // tmux leaves out the empty rows below the last one it wrote to.
  while (got.size() > want.size() && got.ends_with("\n\n")) got.pop_back();
  if (got != want) {
    // The first row that differs says more than two whole captures.
    std::istringstream g(got), w(want);
    std::string gl, wl;
    int row = 0;
    while (true) {
      bool more_g = bool(std::getline(g, gl)), more_w = bool(std::getline(w, wl));
      if (!more_g && !more_w) break;
      if (gl != wl || more_g != more_w) {
        ADD_FAILURE() << "row " << row << " differs\n ours: " << gl << "\n tmux: " << wl;
        break;
      }
      ++row;
    }
  }
  EXPECT_EQ(our_state(*ours), tmux.display(state_format));
  // The same stream in 4 KiB writes and byte by byte leaves the same cells.
  const std::string whole = testing::full_dump(*ours);
  for (std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
    auto cut = testing::make_term(cols, rows, 5000, WidthPolicy::Codepoint);
    for (std::size_t i = 0; i < bytes.size(); i += piece)
      cut->write(std::string_view(bytes).substr(i, piece));
    if (to_cols) (void)cut->resize(to_cols, to_rows);
    EXPECT_EQ(testing::full_dump(*cut), whole) << "in pieces of " << piece;
  }
}

bool have_tmux() { return run("command -v tmux >/dev/null 2>&1").has_value(); }

// Output of a real program run on a pseudo-terminal of the given size.
std::optional<std::string> record(const std::string& command, const std::string& input = "") {
  if (!run("command -v script >/dev/null 2>&1")) return std::nullopt;
  std::string feed = input.empty() ? "" : "(" + input + ") | ";
  return run(feed + "timeout 20 script -q -c " +
             quote("stty rows 24 cols 80; export TERM=xterm-256color; " + command) +
             " /dev/null 2>/dev/null" + (input.empty() ? " </dev/null" : ""));
}

#define REQUIRE_TMUX() \
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed"

TEST(TermkitTmux, GeneratedAgentSession) {
  REQUIRE_TMUX();
  compare("agent 80x24", testing::agent_stream(400, true), 80, 24);
  compare("agent 33x7", testing::agent_stream(300, true), 33, 7);
}

TEST(TermkitTmux, EditingAndScrollRegions) {
  REQUIRE_TMUX();
  std::string s =
      "first\r\n\x1b[31mred\x1b[0m\ttab\r\n\x1b[1;5r\x1b[5;1Hin region\n\n\n\x1b[r"
      "\x1b[10;1Hwide \xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x9a\x80 rocket\r\n"
      "\x1b[3;3H\x1b[2@ins\x1b[4P\x1b[2X\x1b[1;1H\x1b[L\x1b[M\x1b[2;1H\x1b[2L"
      "\x1b[20;70Habcdefghijk\xe4\xb8\xad\xe4\xb8\xad\r\n"
      "ab\x1b[3b\x1b"
      "7\x1b[12;1Hsaved\x1b"
      "8back\x1b[?6h\x1b[5;10r\x1b[1;1Horigin\x1b[?6l\x1b[r"
      "e\xcc\x81t\xc3\xa9 \xe2\x94\x82 box e\x1b[1m\xcc\x81\x1b[0mx\r\n\x1b[?1;66;2004h\x1b=\x1b[4h"
      "insert\x1b[4l\x1b[?1000;1006h";
  for (int i = 0; i < 40; ++i) s += "scroll " + std::to_string(i) + "\r\n";
  compare("editing", s, 80, 24);
}

// Resizing the primary screen re-wraps its lines as tmux does, history
// included, with the cursor on the last row that holds text.
TEST(TermkitTmux, ResizeRewrapsLines) {
  REQUIRE_TMUX();
  std::string s;
  for (int i = 0; i < 30; ++i)
    s += "line " + std::to_string(i) + " " + std::string(i * 3 % 70, 'a' + i % 26) + "\r\n";
  s += "$ prompt";
  compare("narrower", s, 80, 24, 50, 24);
  compare("wider", s, 40, 24, 80, 24);
  compare("shorter", s, 80, 24, 80, 10);
  compare("taller", s, 80, 24, 80, 30);
  compare("both", s, 60, 20, 30, 12);
  // Erasing the start of a row starts a new line there; what ends on the
  // last row keeps both sides free of trailing blank rows.
  auto erased = [](const char* name, std::string s) {
    compare(name, s + "\x1b[3;1Hend", 10, 3, 6, 3);
  };
  erased("el2 on continuation", "aaaaaaaaaaaaaaa\r\nx\r\ny\x1b[1;1H\x1b[2Kheader");
  erased("el2 on screen continuation", "aaaaaaaaaaaaaaa\x1b[2;1H\x1b[2Kheader\r\n");
  erased("el0 mid", "aaaaaaaaaaaaaaa\x1b[2;4H\x1b[Kheader");
  erased("el0 wrapping", "aaaaaaaaaaaaaaa\x1b[1;8H\x1b[K");
  erased("el0 col0 wrapping", "aaaaaaaaaaaaaaa\x1b[1;1H\x1b[Kxy");
  erased("ech whole", "aaaaaaaaaaaaaaa\x1b[1;1H\x1b[10Xxy");
  erased("ech col0", "aaaaaaaaaaaaaaa\x1b[2;1H\x1b[3Xheader");
  erased("ech to end", "aaaaaaaaaaaaaaa\x1b[1;8H\x1b[3X");
  erased("ed0", "aaaaaaaaaaaaaaa\x1b[2;1H\x1b[Jheader");
  erased("ed1", "aaaaaaaaaaaaaaa\x1b[2;1H\x1b[1J");
  erased("el2 middle", "aaaaaaaaaaaaaaaaaaaaaaaaa\x1b[2;1H\x1b[2K");
  erased("overwrite", "aaaaaaaaaaaaaaa\x1b[2;1Hheader");
  // Wide characters that did not fit at a row's end, and combining marks.
  erased("wide at edge",
         "aaaaaaaaa\xe4\xb8\xad"
         "bcdefgh");
  erased("wide at edge shrink",
         "aaaaaaa\xe4\xb8\xad\xe4\xb8\xad"
         "bcdefgh");
  compare("wide grow",
          "aaaaaaaaa\xe4\xb8\xad"
          "bc\r\nend",
          10, 3, 14, 3);
  compare("wide exact",
          "aaaaaaaa\xe4\xb8\xad"
          "bc\r\nend",
          10, 3, 14, 3);
  compare("combining at edge",
          "aaaaaaaaae\xcc\x81"
          "bc\r\nend",
          10, 3, 14, 3);
  compare("full row then crlf", "aaaaaaaaaa\r\nbbb\r\nend", 10, 3, 6, 3);
  compare("full row then text", "aaaaaaaaaabbb\r\n\r\nend", 10, 3, 14, 3);
}

TEST(TermkitTmux, PendingWrapAndClear) {
  REQUIRE_TMUX();
  compare("wrap", std::string(80, 'x') + "y" + std::string(79, 'z') + "\r\n" + std::string(80, 'w'),
          80, 5);
  compare("clear", "one\r\ntwo\r\nthree\x1b[H\x1b[2Jfour\r\n", 40, 5);
  compare("alternate", "keep\r\n\x1b[?1049h\x1b[Hdraw\x1b[5;5Hthere", 40, 8);
}

TEST(TermkitTmux, RecordedPrograms) {
  REQUIRE_TMUX();
  auto log = record("git -C " + quote(TAMBA_SOURCE_DIR) +
                    " --no-pager log --color=always -n 40 --stat --graph");
  auto ls = record("ls --color=always -la /usr/include");
  if (!log || !ls) GTEST_SKIP() << "cannot record programs here (script or git missing)";
  compare("git log", *log, 80, 24);
  compare("ls", *ls, 80, 24);
  std::string file = "/tmp/termkit-less-" + std::to_string(getpid());
  {
    std::ofstream f(file);
    for (int i = 1; i <= 200; ++i) f << "line " << i << " \x1b[1mbold\x1b[0m text\n";
  }
  auto less = record("less -R " + file,
                     "sleep 0.5; printf ' '; sleep 0.3; printf ' '; "
                     "sleep 0.3; printf q");
  std::remove(file.c_str());
  if (less && less->find("\x1b[?1049h") != std::string::npos) {
    compare("less", *less, 80, 24);
    // Cut before it leaves the alternate screen.
    std::size_t leave = less->rfind("\x1b[?1049l");
    if (leave != std::string::npos) compare("less open", less->substr(0, leave), 80, 24);
  }
}

// A full-screen editor: syntax colours, wide characters, scrolling with the
// keys below, then quitting back to the shell's screen.
TEST(TermkitTmux, RecordedEditor) {
  REQUIRE_TMUX();
  if (!run("command -v vim >/dev/null 2>&1")) GTEST_SKIP() << "vim is not installed";
  std::string file = "/tmp/termkit-vim-" + std::to_string(getpid()) + ".cpp";
  {
    std::ofstream f(file);
    f << "int main() {\n  return 0; // \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x9a\x80\n}\n";
    for (int i = 1; i <= 80; ++i) f << "  int v" << i << " = " << i * 7 << "; // line\n";
  }
  auto vim = record("vim -u NONE -N -i NONE -n -c 'syntax on' " + file,
                    "sleep 0.5; printf 'jjjjj'; sleep 0.2; printf '\\006'; sleep 0.2; "
                    "printf 'ddu'; sleep 0.2; printf ':q!\\r'");
  std::remove(file.c_str());
  if (!vim || vim->find("\x1b[?1049h") == std::string::npos)
    GTEST_SKIP() << "cannot record vim here";
  compare("vim", *vim, 80, 24);
  std::size_t leave = vim->rfind("\x1b[?1049l");
  if (leave != std::string::npos) compare("vim open", vim->substr(0, leave), 80, 24);
}

}  // namespace
}  // namespace tamba::termkit
