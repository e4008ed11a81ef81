// The stand-in user interface: loads libtamba_ffi with dlopen, resolves the
// exports by name, registers its own post function, writes arguments with
// its own encoder and waits on ports with timeouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamba::ui {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The message layout the library hands to the post function.
struct Message {
  std::int32_t type;
  std::intptr_t length;
  std::uint8_t* bytes;
};
struct SyncReply {
  std::uint8_t* ptr;
  std::int32_t len;
};
using PostFn = bool (*)(std::int64_t port, Message* message);

// Every export, resolved by name.
struct Exports {
  SyncReply (*dispatch_sync)(std::int32_t, std::uint8_t*, std::int32_t, std::int32_t);
  void (*dispatch_primary)(std::int32_t, std::int64_t, std::uint8_t*, std::int32_t, std::int32_t);
  std::int32_t (*content_hash)();
  void (*deliver_dart_fn_output)(std::int32_t, std::uint8_t*, std::int32_t, std::int32_t);
  std::uint8_t* (*vec_u8_new)(std::int32_t);
  std::uint8_t* (*vec_u8_resize)(std::uint8_t*, std::int32_t, std::int32_t);
  void (*vec_u8_free)(std::uint8_t*, std::int32_t);
  void (*free_wire_sync_sse)(std::uint8_t*, std::int32_t);
  void (*free_wire_sync_dco)(Message);
  void (*store_post_cobject)(PostFn);
  std::intptr_t (*init_dart_api)(void*);
  void (*(*create_shutdown_callback)())();
  const void* (*dart_opaque_encode)(void*, std::int64_t);
  void (*dart_opaque_drop_handle)(std::uintptr_t);
  void* (*dart_opaque_decode)(std::uintptr_t);
  void (*free_zero_copy[10])(void*, std::uintptr_t);  // u8 u16 u32 u64 i8 i16 i32 i64 f32 f64
};

// The names the stand-in resolves, in the order of Exports.
const std::vector<std::string>& export_names();

// Argument writer: little-endian numbers, i32 counts before byte lists,
// strings and lists, a presence byte before optionals.
class Args {
 public:
  Args& u8(std::uint8_t v) { return put(v, 1); }
  Args& u16(std::uint16_t v) { return put(v, 2); }
  Args& u32(std::uint32_t v) { return put(v, 4); }
  Args& u64(std::uint64_t v) { return put(v, 8); }
  Args& i32(std::int32_t v) { return put(static_cast<std::uint32_t>(v), 4); }
  Args& i64(std::int64_t v) { return put(static_cast<std::uint64_t>(v), 8); }
  Args& flag(bool v) { return u8(v ? 1 : 0); }
  Args& str(std::string_view s);
  Args& bytes(const Bytes& b);
  Args& strs(const std::vector<std::string>& list);
  Args& opt(const std::optional<std::string>& s);
  Args& raw(const Bytes& b);
  const Bytes& data() const { return out_; }

 private:
  Args& put(std::uint64_t v, int n);
  Bytes out_;
};

// Reads reply bytes the same way, for checks.
class Reply {
 public:
  explicit Reply(Bytes b) : in_(std::move(b)) {}
  std::uint8_t action() { return u8(); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  std::string str();
  bool done() const { return pos_ == in_.size(); }
  const Bytes& bytes() const { return in_; }

 private:
  std::uint64_t get(int n);
  Bytes in_;
  std::size_t pos_ = 0;
};

// The library, loaded once per path for the life of the process.
class Library {
 public:
  explicit Library(const std::string& path);
  const Exports& x() const { return x_; }

  // Registers the stand-in's post function (or none).
  void register_post(bool on = true) const;

  // A call of a synchronous operation: the reply bytes.
  Bytes call_sync(std::int32_t id, const Bytes& args, std::int32_t extra_capacity = 0) const;
  // Starts a reply-port call on a new port; returns the port.
  std::int64_t call(std::int32_t id, const Bytes& args) const;
  // Starts a reply-port call on a given port.
  void call_on(std::int64_t port, std::int32_t id, const Bytes& args) const;

 private:
  std::uint8_t* buffer(const Bytes& args, std::int32_t capacity) const;
  void* handle_;
  Exports x_{};
};

// The library at `path` with the stand-in's post function registered,
// loaded on first use and kept until the process ends (its threads may post
// during the exit).
const Library& loaded_library(const std::string& path);

// Ports of the stand-in. Messages posted to an open port are queued; posts
// to a closed one are refused and counted. The ports live until the process
// ends, since the bridge's pool threads may post during its exit.
std::int64_t open_port();
void close_port(std::int64_t port);
// Waits for `n` messages (fewer on timeout).
std::vector<Bytes> wait(std::int64_t port, std::size_t n,
                        std::chrono::milliseconds timeout = 5000ms);
// Waits for one message; empty on timeout.
Bytes wait_one(std::int64_t port, std::chrono::milliseconds timeout = 5000ms);
// Messages that arrive within the window (for checking that none do).
std::vector<Bytes> drain(std::int64_t port, std::chrono::milliseconds window);
// Waits until `n` posts to the closed `port` were refused; how many were.
std::size_t wait_refused(std::int64_t port, std::size_t n,
                         std::chrono::milliseconds timeout = 5000ms);
// The post function the stand-in registers.
bool post(std::int64_t port, Message* message);

// Reply bytes for checks: action byte, then the payload.
Bytes aborted(std::string_view text);
Bytes bytes_of(std::initializer_list<int> v);

// The arguments of core_init for a phone in `dir`, with a new identity.
Bytes core_init_args(const std::string& dir, const std::string& device_name);

// A walk through a running client, as the user interface takes it. Events
// come from the core_events stream on `events`.
namespace walk {
// Operation ids and event tags the walk uses.
// clang-format off
enum Op : std::int32_t {
  close_session = 63, core_events = 64, core_init = 65, download_file = 67, forward_start = 76,
  fs_list = 80, git_status = 91,
  core_init_via_tambad = 66, open_session = 118, pair_code = 119, send_text = 140,
  set_server_url = 152, upload_file = 173, watch_sessions = 183,
};
enum Tag : std::int32_t { computers = 0, pairing = 3, screen = 4, server_state = 12, transfer = 17 };
// clang-format on

// The next event with this tag, its reader past the tag; none on timeout.
std::optional<Reply> next_event(std::int64_t events, std::int32_t tag,
                                std::chrono::milliseconds limit = 20'000ms);
// Pairs by the code the computer shows at "IP:port": the computer's device
// id, or the failure ("failed: code: text") in `error`.
std::string pair_by_code(const Library& lib, std::int64_t events, const std::string& code,
                         const std::string& addr, std::string* error = nullptr);
// Waits for a computers event with this computer online.
bool wait_online(std::int64_t events, const std::string& device_id);
// The text of every row of a screen event (its reader past the tag), and
// the event's session number.
std::vector<std::string> screen_rows(Reply& screen, std::uint32_t* session = nullptr);
// What a screen event carries for the rows: the screen's size, whether it
// is a full frame, the cursor and the rows that changed, each at its number
// with its text placed at the runs' columns.
struct ScreenFrame {
  std::uint32_t session = 0;
  std::uint16_t rows = 0, columns = 0;
  bool full = false;
  std::uint16_t cursor_column = 0, cursor_row = 0;
  std::vector<std::pair<std::uint16_t, std::string>> changed;
};
ScreenFrame screen_frame(Reply& screen);
// The screen as the user interface keeps it: a frame carries only the rows
// that changed, each replacing the whole row at its number; a full frame
// (the first, or after a resize) starts from blank rows.
class Screen {
 public:
  void apply(const ScreenFrame& frame);
  const std::vector<std::string>& rows() const { return rows_; }
  // Some row holds `text`; with `whole`, some row is `text` once trailing
  // blanks are cut.
  bool holds(std::string_view text, bool whole = false) const;

 private:
  std::vector<std::string> rows_;
};
// A frame and bytes as text that can be fed back (C-style escapes).
std::string describe(const ScreenFrame& frame);
std::string escaped(std::string_view bytes);
// Names of the entries of an fs_list reply.
std::vector<std::string> listing_names(Reply& listing);
// How a transfer ended: its state ("done", "failed", "cancelled"; empty on
// timeout), bytes done and error text.
struct TransferEnd {
  std::string state;
  std::int64_t done = 0;
  std::string error;
};
TransferEnd transfer_end(std::int64_t events, std::int64_t id);
// The branch and the changed paths of a git_status reply.
std::vector<std::string> git_changes(Reply& status, std::string* branch = nullptr);
// The local port and door key of a forward_start reply.
std::pair<std::uint16_t, std::string> forward_entry(Reply& forward);
}  // namespace walk

// Moves the process into a user and network namespace of its own with
// loopback up, so that a client's sweeps and endpoints see nothing else.
// Only while the process has one thread; false when the system refuses.
bool isolate_network();

// Where the built libraries are.
std::string library_path();
std::string probe_library_path();

}  // namespace tamba::ui
