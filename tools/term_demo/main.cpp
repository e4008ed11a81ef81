// Runs a command in a pseudo-terminal of its own, feeds everything it writes
// into a headless terminal, and prints what that terminal now shows: the
// screen rows, the styles of the first coloured run, title and cursor.
//   term_demo <rows> <cols> <command...>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tamba-term/lib.hpp"
#include "tamba-term/screen.hpp"

namespace {

std::string color_text(std::uint32_t c) {
  if (c == 0) return "default";
  char buf[32];
  if ((c & 0xFF000000u) == tamba::term::kColorPalette)
    std::snprintf(buf, sizeof buf, "palette %u", c & 0xFFu);
  else
    std::snprintf(buf, sizeof buf, "#%06x", c & 0xFFFFFFu);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: term_demo <rows> <cols> <command...>\n");
    return 2;
  }
  const auto rows = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto cols = static_cast<std::uint16_t>(std::atoi(argv[2]));
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    execvp(argv[3], argv + 3);
    _exit(127);
  }

  auto term = tamba::term::term_new(rows, cols, 1000);
  std::size_t total = 0, feeds = 0;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has exited
    tamba::term::term_update(*term, std::string_view(buf, static_cast<std::size_t>(n)));
    total += static_cast<std::size_t>(n);
    ++feeds;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  tamba::term::term_region_refresh(*term);

  const auto reader = tamba::term::term_screen_reader(*term);
  std::printf("%zu bytes in %zu writes; scrollback %llu rows; title \"%s\"\n", total, feeds,
              static_cast<unsigned long long>(tamba::term::term_scrollback_rows(*term)),
              tamba::term::term_title(*term).c_str());
  const auto [cx, cy] = tamba::term::term_cursor_pos(reader);
  std::printf("cursor at column %u, row %u; alternate screen: %s\n", cx, cy,
              tamba::term::term_alt_screen(reader) ? "yes" : "no");
  std::printf("+%s+\n", std::string(cols, '-').c_str());
  bool shown_style = false;
  std::string style_line;
  for (std::uint32_t r = 0; r < reader.rows; ++r) {
    const auto [text, cut_off] = tamba::term::term_row_text(reader, r, cols);
    const auto row = tamba::term::term_row_cells(reader, r);
    // Pad by cells, not characters: wide characters take two.
    std::printf("|%s%*s|\n", text.c_str(), static_cast<int>(cols - row.used), "");
    if (shown_style) continue;
    for (const auto& run : row.runs) {
      if (run.fg == 0 && run.bg == 0 && run.flags == 0) continue;
      style_line = "row " + std::to_string(r) + " \"" + run.text + "\": fg " + color_text(run.fg) +
                   ", bg " + color_text(run.bg) +
                   ((run.flags & tamba::term::run_flag::bold) ? ", bold" : "") +
                   (run.link ? ", link " + *run.link : "");
      shown_style = true;
      break;
    }
  }
  std::printf("+%s+\n", std::string(cols, '-').c_str());
  if (shown_style) std::printf("first styled run: %s\n", style_line.c_str());
  for (const auto& e : tamba::term::term_drain_events(*term))
    std::printf("event: %s %s %s\n",
                e.kind == tamba::term::TermEvent::Kind::Bell ? "bell" : "notification",
                e.title.c_str(), e.body.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
