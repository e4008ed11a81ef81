# A small coding-agent interface drawn with curses: a header, a conversation
# that scrolls inside its own window, a boxed input line and a status row.
# Run on a pseudo-terminal to record its output (see record.sh).
import curses
import locale
import time

locale.setlocale(locale.LC_ALL, "")

REPLIES = [
    "Reading src/main.cpp to see how the options are parsed.",
    "The parser drops the last argument when it holds an equals sign.",
    "Plan: 1. add a test  2. fix split_arg()  3. run the suite",
    "\u2713 tests/args_test.cpp: added a case for --name=value",
    "Editing src/args.cpp: split_arg() now keeps the value after '='.",
    "Running ctest -R Args ... 12 tests passed, 0 failed.",
    "\u4e2d\u6587 output stays aligned: \u2500\u2500\u2500 done \u2500\u2500\u2500",
    "Anything else? I can also update the README's option table.",
]


def main(scr):
    curses.start_color()
    curses.use_default_colors()
    curses.init_pair(1, curses.COLOR_CYAN, -1)
    curses.init_pair(2, curses.COLOR_GREEN, -1)
    curses.init_pair(3, curses.COLOR_YELLOW, -1)
    rows, cols = scr.getmaxyx()
    scr.addstr(0, 0, " agent v1.0 \u2502 ~/project ".ljust(cols - 1), curses.A_REVERSE)
    scr.addstr(1, 0, "\u2500" * (cols - 1), curses.color_pair(1))
    scr.noutrefresh()
    talk = curses.newwin(rows - 6, cols, 2, 0)
    talk.scrollok(True)
    talk.idlok(True)
    box = curses.newwin(3, cols, rows - 4, 0)
    status = curses.newwin(1, cols, rows - 1, 0)
    n = 0
    for turn in range(6):
        box.erase()
        box.border()
        box.addstr(1, 2, "> please fix the argument parser, part %d" % (turn + 1))
        box.noutrefresh()
        status.erase()
        status.addstr(0, 0, " thinking\u2026 %ds  tokens %d " % (turn, 1200 + 97 * turn),
                      curses.color_pair(3))
        status.noutrefresh()
        curses.doupdate()
        time.sleep(0.05)
        talk.addstr("\n> please fix the argument parser, part %d\n" % (turn + 1),
                    curses.A_BOLD)
        for i in range(3 + turn % 3):
            text = REPLIES[n % len(REPLIES)]
            n += 1
            talk.addstr("\u25cf ", curses.color_pair(2))
            talk.addstr(text + "\n")
            talk.noutrefresh()
            curses.doupdate()
            time.sleep(0.02)
    status.erase()
    status.addstr(0, 0, " done ", curses.color_pair(2))
    status.refresh()
    time.sleep(0.1)


curses.wrapper(main)
