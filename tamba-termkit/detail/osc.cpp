// Operating system commands: title, hyperlinks, notifications, progress,
// pointer shape, clipboard writes and prompt marks. Everything is recorded
// for the caller as data: links are not opened, the clipboard is not
// touched and clipboard queries get no answer.
#include <array>
#include <charconv>

#include "tamba-termkit/detail/ops.hpp"

namespace tamba::termkit::detail {

namespace {

// Counted in bytes. A longer title is cut to this length.
constexpr std::size_t max_title = 4096;
constexpr std::size_t max_uri = 8192;

// The position of a name is cast straight to MouseShape, so the order here must match that enum:
// "default" is 0, "help" is 2. Moving or inserting a name here shifts the value of those after it.
constexpr std::array<std::string_view, 34> shape_names = {
    "default",     "context-menu", "help",        "pointer",       "progress",  "wait",
    "cell",        "crosshair",    "text",        "vertical-text", "alias",     "copy",
    "move",        "no-drop",      "not-allowed", "grab",          "grabbing",  "all-scroll",
    "col-resize",  "row-resize",   "n-resize",    "e-resize",      "s-resize",  "w-resize",
    "ne-resize",   "nw-resize",    "se-resize",   "sw-resize",     "ew-resize", "ns-resize",
    "nesw-resize", "nwse-resize",  "zoom-in",     "zoom-out"};

// Cuts the field before the first semicolon off the front of rest. Both results are views into the
// caller's bytes. Without a semicolon the whole text is the field and rest becomes empty, so "a"
// and "a;" give the same result.
std::string_view next_field(std::string_view& rest) {
  auto semi = rest.find(';');
  std::string_view field = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  return field;
}

// Takes the whole field or nothing: "12" gives 12, while an empty field, "12x" and a value too
// large for int give def.
int number(std::string_view t, int def) {
  int v = def;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return r.ec == std::errc{} && r.ptr == t.data() + t.size() ? v : def;
}

// RFC 4648 base64; padding and line breaks are tolerated, anything else
// makes the write invalid.
bool base64_decode(std::string_view in, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else if (ch == '=' || ch == '\r' || ch == '\n')
      continue;
    else
      return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Six bits come in per character and eight go out per byte. For "TWE=", T and W give 12 bits:
    // the top eight are 'M' and four wait in acc. E makes ten, the top eight are 'a', and the last
    // two are never written. Older bits stay in acc above the waiting ones, hence the 0xFF mask.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

void hyperlink(State& s, std::string_view rest) {
  next_field(rest);  // parameters (id=...) do not change what a cell links to
  // What remains is the whole URI, its own semicolons included. An empty one ends the current
  // link. An over-long one is not shortened, since a cut URI would lead somewhere else; the text
  // that follows is unlinked instead.
  if (rest.empty() || rest.size() > max_uri) {
    s.pen.link = 0;
    return;
  }
  std::string uri(rest);
  s.pen.link = s.links.intern(uri);
  // Zero is the pen's value for no link, so here intern gave no id. The tables are compacted and
  // the URI is tried once more; a second zero leaves the text unlinked.
  if (s.pen.link == 0) {
    compact_tables(s);
    s.pen.link = s.links.intern(uri);
  }
}

void progress(State& s, std::string_view rest) {
  int state = number(next_field(rest), 0);
  // A missing or malformed percentage becomes -1. "1;150" is recorded as state 1 at 100, and "3"
  // as state 3 at -1.
  int pct = rest.empty() ? -1 : number(next_field(rest), -1);
  if (state < 0 || state > 255) return;
  ProgressReport r;
  r.state = static_cast<ProgressState>(state);
  r.progress = static_cast<int8_t>(pct < 0 ? -1 : (pct > 100 ? 100 : pct));
  s.progress = r;
}

void prompt_mark(State& s, std::string_view rest) {
  std::string_view kind = next_field(rest);
  if (kind != "A") return;
  SemanticPrompt mark = SemanticPrompt::Prompt;
  // Options come in any order and unknown ones are skipped. The mark goes on the row the cursor is
  // in at this moment, so it depends on the text before the command having been applied.
  while (!rest.empty()) {
    std::string_view opt = next_field(rest);
    if (opt == "k=c" || opt == "k=s") mark = SemanticPrompt::PromptContinuation;
  }
  Screen& sc = s.scr();
  sc.grid[sc.y].prompt = mark;
}

}  // namespace

void apply_osc(State& s, std::string_view body) {
  std::string_view rest = body;
  int code = number(next_field(rest), -1);
  switch (code) {
    case 0:
    case 2:
      // Only the code was split off, so semicolons inside the title survive.
      s.title.assign(rest.substr(0, max_title));
      break;
    case 8:
      hyperlink(s, rest);
      break;
    case 9:
      // Code 9 carries two things: "4" alone or followed by a semicolon is a progress report, and
      // other text is a notification without a title.
      if (rest.substr(0, 2) == "4;")
        progress(s, rest.substr(2));
      else if (rest == "4")
        progress(s, {});
      else
        s.notifications.push_back(Notification{"", std::string(rest)});
      break;
    case 22:
      for (std::size_t i = 0; i < shape_names.size(); ++i)
        if (rest == shape_names[i]) s.mouse_shape = static_cast<MouseShape>(i);
      break;
    case 52: {
      next_field(rest);  // selection names: every write is the one clipboard
      if (rest == "?" || !s.opt.keep_clipboard_writes) break;
      std::string text;
      // Decoding fills a local string first, so a bad character halfway leaves the stored
      // clipboard as it was.
      if (base64_decode(rest, text)) s.clipboard = std::move(text);
      break;
    }
    case 133:
      prompt_mark(s, rest);
      break;
    case 777: {
      // The title ends at the next semicolon; the message is the remainder and may hold more of
      // them.
      if (next_field(rest) != "notify") break;
      std::string title(next_field(rest));
      s.notifications.push_back(Notification{std::move(title), std::string(rest)});
      break;
    }
    default:
      break;
  }
  // Unbounded queues would let a program grow our memory.
  if (s.notifications.size() > 64) s.notifications.erase(s.notifications.begin());
}

}  // namespace tamba::termkit::detail
