// Stand-ins for what the desktop runner meets on a desktop, driven by the
// runner tests:
//   tray-owner             owns the X11 system-tray selection until stdin closes
//   sni-watcher            owns org.kde.StatusNotifierWatcher on the session bus
//   fake-wm NAME           announces a window manager named NAME (EWMH check window)
//   window-info PID        prints the biggest top-level window of PID as JSON
//   xdnd WINDOW            an XDND drag source, commanded line by line on stdin
//   clip-owner T=FILE...   offers FILE's bytes as target T on the CLIPBOARD
//   close WINDOW           asks WINDOW to close, as a window manager's close button does
// Each long-running mode prints "ready" once in place.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Plays one desktop role per run, picked by the first argument in main(). The roles that hold X11,
// D-Bus or clipboard state set it up first, then call ready(), so the line on stdout tells the
// driving test that the state is in place, and keep it until standard input closes. The XDND
// source instead loops over commands from standard input and writes one reply to each except quit.
// window_info() and close_window() do their work and return. Replies and the ready line are
// flushed at once, because output to a pipe would otherwise sit in the buffer while the driver
// waits.
void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

void wait_for_stdin_eof() {
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
}

Display* open_display() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    std::exit(2);
  }
  return display;
}

// The selection name carries the screen number, so screen 0 uses _NET_SYSTEM_TRAY_S0. The window
// is never shown and exists only to own the selection; closing the display gives it up.
int tray_owner() {
  Display* d = open_display();
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 1, 1, 0, 0, 0);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  XSync(d, False);
  // XSetSelectionOwner does not report whether it took effect, so the server is asked who owns the
  // selection before ready is printed.
  if (XGetSelectionOwner(d, selection) != w) return 1;
  ready();
  wait_for_stdin_eof();
  XCloseDisplay(d);
  return 0;
}

// Owns the bus name and nothing else: no object is exported behind it. Closing the connection
// releases the name.
int sni_watcher() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  constexpr guint32 kDoNotQueue = 4;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  // 1 is the bus's answer to a caller that is now the primary owner. result is still 0 when the
  // call itself failed.
  if (result != 1) {
    std::fprintf(stderr, "name not owned: %s\n", error ? error->message : "queued");
    return 1;
  }
  ready();
  wait_for_stdin_eof();
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  return 0;
}

// Follows the EWMH check: a property on the root window names a small window, and that window
// names itself in the same property and carries the manager's name.
int fake_wm(const char* name) {
  Display* d = open_display();
  Window root = DefaultRootWindow(d);
  Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // Xlib takes format 32 data as an array of C longs, whatever their width, and a Window is an
  // unsigned long.
  XChangeProperty(d, check, supporting, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, check, wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), static_cast<int>(strlen(name)));
  // Set last, so a reader who follows the root property finds the check window complete.
  XChangeProperty(d, root, supporting, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  XSync(d, False);
  ready();
  wait_for_stdin_eof();
  // The root window outlives this connection, so its property has to be removed explicitly; the
  // check window goes with the display.
  XDeleteProperty(d, root, supporting);
  XCloseDisplay(d);
  return 0;
}

// Returns false for a property that is missing, empty or of another format, so a caller that gets
// true may read the first element. Either output may be null.
bool get_property(Display* d, Window w, Atom property, Atom type, int format,
                  std::vector<unsigned long>* longs, std::string* bytes) {
  Atom actual_type;
  int actual_format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, type, &actual_type, &actual_format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  bool ok = actual_format == format && count > 0;
  if (ok && format == 32 && longs) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    longs->assign(values, values + count);
  }
  if (ok && format == 8 && bytes) bytes->assign(reinterpret_cast<char*>(data), count);
  XFree(data);
  return ok;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Looks only at direct children of the root window, so a window that a window manager has put
// inside a frame is not found. Prints an empty object and returns 1 when nothing matches.
int window_info(long pid) {
  Display* d = open_display();
  Window root = DefaultRootWindow(d);
  Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Window parent, *children = nullptr;
  Window root_return;
  unsigned int n = 0;
  XQueryTree(d, root, &root_return, &parent, &children, &n);
  Window best = None;
  long best_area = -1;
  XWindowAttributes best_attributes{};
  for (unsigned int i = 0; i < n; i++) {
    std::vector<unsigned long> value;
    if (!get_property(d, children[i], net_wm_pid, XA_CARDINAL, 32, &value, nullptr) ||
        static_cast<long>(value[0]) != pid) {
      continue;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes)) continue;
    long area = static_cast<long>(attributes.width) * attributes.height;
    if (area > best_area) {
      best = children[i];
      best_area = area;
      best_attributes = attributes;
    }
  }
  if (children) XFree(children);
  if (best == None) {
    std::printf("{}\n");
    return 1;
  }
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, best, root, 0, 0, &x, &y, &child);
  std::string title;
  if (!get_property(d, best, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, nullptr, &title)) {
    // The older title property, taken with whatever type it has; title stays empty if this is
    // missing too.
    get_property(d, best, XA_WM_NAME, AnyPropertyType, 8, nullptr, &title);
  }
  std::vector<unsigned long> motif;
  std::string decorations = "null";
  constexpr unsigned long kMotifDecorationsFlag = 2;
  Atom motif_atom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  // Word 2 holds the decorations, but counts only when its bit in the flags, word 0, is set. Flags
  // 2 and decorations 0 print 0; without usable hints the output is null.
  if (get_property(d, best, motif_atom, AnyPropertyType, 32, &motif, nullptr) &&
      motif.size() >= 3 && (motif[0] & kMotifDecorationsFlag)) {
    decorations = std::to_string(motif[2]);
  }
  std::printf(
      "{\"id\": %lu, \"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d, \"mapped\": %s, "
      "\"title\": %s, \"motif_decorations\": %s}\n",
      best, x, y, best_attributes.width, best_attributes.height,
      best_attributes.map_state == IsViewable ? "true" : "false", json_string(title).c_str(),
      decorations.c_str());
  XCloseDisplay(d);
  return 0;
}

// XDND source. Commands, one per line, each answered by one line:
//   types T...     offered targets (default text/uri-list)   -> ok
//   uris U...      data for text/uri-list, CRLF-separated     -> ok
//   enter                                                     -> ok
//   move X Y       position in target-window pixels           -> status ACCEPT ACTION | status
//   timeout leave                                                     -> ok drop           serves
//   the data until finished             -> finished SUCCESS ACTION | finished timeout
class XdndSource {
 public:
  XdndSource(Display* d, Window target) : d_(d), target_(target) {
    source_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    types_ = {atom("text/uri-list")};
  }

  int run() {
    ready();
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "types") {
        types_.clear();
        std::string type;
        while (words >> type) types_.push_back(atom(type.c_str()));
        reply("ok");
      } else if (command == "uris") {
        // Words are split at white space, so spaces inside a URI have to be escaped. Each URI is
        // followed by CRLF, the last one included.
        data_.clear();
        std::string uri;
        while (words >> uri) data_ += uri + "\r\n";
        reply("ok");
      } else if (command == "enter") {
        enter();
        reply("ok");
      } else if (command == "move") {
        int x = 0, y = 0;
        words >> x >> y;
        reply(move(x, y));
      } else if (command == "leave") {
        send(atom("XdndLeave"), {static_cast<long>(source_), 0, 0, 0, 0});
        reply("ok");
      } else if (command == "drop") {
        reply(drop());
      } else if (command == "quit") {
        break;
      } else {
        reply("error unknown command");
      }
    }
    return 0;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  void reply(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  // With an empty event mask the server delivers the message to the client that created the
  // window. Values beyond those given stay zero.
  void send(Atom type, std::vector<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = d_;
    event.xclient.window = target_;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (size_t i = 0; i < 5 && i < data.size(); i++) event.xclient.data.l[i] = data[i];
    XSendEvent(d_, target_, False, NoEventMask, &event);
    XFlush(d_);
  }

  // The type list and the selection are in place before the message goes out, since the target may
  // ask for them as soon as it arrives.
  void enter() {
    XChangeProperty(d_, source_, atom("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(types_.data()),
                    static_cast<int>(types_.size()));
    XSetSelectionOwner(d_, atom("XdndSelection"), source_, CurrentTime);
    constexpr long kVersion = 5;
    // The message has room for three types. Bit 0 tells the target to read XdndTypeList for the
    // full list: with four types the second value is 0x05000001, with the version in the top byte.
    long more_than_three = types_.size() > 3 ? 1 : 0;
    std::vector<long> data = {static_cast<long>(source_), (kVersion << 24) | more_than_three, 0, 0,
                              0};
    for (size_t i = 0; i < 3 && i < types_.size(); i++) data[2 + i] = static_cast<long>(types_[i]);
    send(atom("XdndEnter"), data);
  }

  std::string move(int x, int y) {
    int root_x = 0, root_y = 0;
    Window child;
    XTranslateCoordinates(d_, target_, DefaultRootWindow(d_), x, y, &root_x, &root_y, &child);
    // The protocol wants root coordinates packed in one value: 300, 200 gives 300 << 16 | 200 =
    // 19661000. The mask keeps a negative y from overwriting x.
    send(atom("XdndPosition"), {static_cast<long>(source_), 0, (root_x << 16) | (root_y & 0xffff),
                                CurrentTime, static_cast<long>(atom("XdndActionCopy"))});
    XEvent event;
    if (!next_client_message(atom("XdndStatus"), 3000, &event)) return "status timeout";
    return "status " + std::to_string(event.xclient.data.l[1] & 1) + " " +
           atom_name(static_cast<Atom>(event.xclient.data.l[4]));
  }

  // The target normally fetches the data before it reports back, and next_client_message() serves
  // those requests while this waits.
  std::string drop() {
    send(atom("XdndDrop"), {static_cast<long>(source_), 0, CurrentTime, 0, 0});
    XEvent event;
    if (!next_client_message(atom("XdndFinished"), 5000, &event)) return "finished timeout";
    return "finished " + std::to_string(event.xclient.data.l[1] & 1) + " " +
           atom_name(static_cast<Atom>(event.xclient.data.l[2]));
  }

  std::string atom_name(Atom a) {
    if (a == None) return "none";
    char* name = XGetAtomName(d_, a);
    std::string text = name ? name : "none";
    if (name) XFree(name);
    return text;
  }

  void serve(const XSelectionRequestEvent& request) {
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.display = d_;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.time = request.time;
    // None tells the requestor it was refused, and stays unless one of the branches below stores
    // data.
    notify.xselection.property = None;
    // Older clients may leave the property out; the target atom is used in its place then.
    Atom property = request.property != None ? request.property : request.target;
    bool offered = false;
    for (Atom type : types_) offered = offered || type == request.target;
    if (request.target == atom("TARGETS")) {
      XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(types_.data()),
                      static_cast<int>(types_.size()));
      notify.xselection.property = property;
    } else if (offered) {
      // data_ is sent for each offered type alike, so after types text/plain the text set by uris
      // goes out under that type. It is stored before the notification, which tells the requestor
      // to read it.
      XChangeProperty(d_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()),
                      static_cast<int>(data_.size()));
      notify.xselection.property = property;
    }
    XSendEvent(d_, request.requestor, False, NoEventMask, &notify);
    XFlush(d_);
  }

  // Waits for a client message of `type`, serving selection requests meanwhile.
  bool next_client_message(Atom type, int timeout_ms, XEvent* out) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      // Empties Xlib's own queue before poll, because events already read from the socket would
      // not wake it. Events of other kinds are dropped.
      while (XPending(d_) > 0) {
        XNextEvent(d_, out);
        if (out->type == SelectionRequest) serve(out->xselectionrequest);
        if (out->type == ClientMessage && out->xclient.message_type == type) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }

  Display* d_;
  Window target_;
  Window source_;
  std::vector<Atom> types_;
  std::string data_;
};

struct ClipTarget {
  std::string target;
  std::string bytes;
};

// clip_get() reads this while the main loop runs, and the target entries point into its strings,
// so it must not change once they are built.
std::vector<ClipTarget> clip_targets;

// info is the position in clip_targets that clip_owner() put in the entry, so no names have to be
// compared.
void clip_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const ClipTarget& t = clip_targets.at(info);
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(t.bytes.data()),
                         static_cast<gint>(t.bytes.size()));
}

void clip_clear(GtkClipboard*, gpointer) {}

// End of input or an error gives no bytes and ends the main loop, the event-driven form of
// wait_for_stdin_eof().
gboolean stdin_ready(gint fd, GIOCondition, gpointer) {
  char buffer[256];
  if (read(fd, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int clip_owner(int argc, char** argv) {
  gtk_init(nullptr, nullptr);
  std::vector<GtkTargetEntry> entries;
  for (int i = 0; i < argc; i++) {
    // Splits at the first equals sign, so the path may contain more of them but the target may
    // not.
    const char* eq = strchr(argv[i], '=');
    if (eq == nullptr) return 2;
    g_autofree gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(eq + 1, &contents, &length, nullptr)) return 2;
    clip_targets.push_back(
        {std::string(argv[i], static_cast<size_t>(eq - argv[i])), std::string(contents, length)});
  }
  // A separate pass, because growing clip_targets can move its strings and would leave earlier
  // pointers dangling.
  for (size_t i = 0; i < clip_targets.size(); i++) {
    entries.push_back(
        {const_cast<gchar*>(clip_targets[i].target.c_str()), 0, static_cast<guint>(i)});
  }
  if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries.data(),
                                   static_cast<guint>(entries.size()), clip_get, clip_clear,
                                   nullptr)) {
    return 1;
  }
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), stdin_ready, nullptr);
  ready();
  gtk_main();
  return 0;
}

// Sends a request that the application may decline, and returns without waiting for the window to
// go.
int close_window(Window window) {
  Display* d = open_display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}

}  // namespace

// A mode that needs one argument and gets another number of them falls through to the error at the
// end and gives 2. Base 0 lets window ids be decimal, as window_info() prints them, or hex with a
// leading 0x.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "tray-owner") return tray_owner();
  if (mode == "sni-watcher") return sni_watcher();
  if (mode == "fake-wm" && argc == 3) return fake_wm(argv[2]);
  if (mode == "window-info" && argc == 3) return window_info(std::atol(argv[2]));
  if (mode == "xdnd" && argc == 3) {
    Display* d = open_display();
    return XdndSource(d, static_cast<Window>(std::strtoul(argv[2], nullptr, 0))).run();
  }
  if (mode == "close" && argc == 3)
    return close_window(static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
  if (mode == "clip-owner") return clip_owner(argc - 2, argv + 2);
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
