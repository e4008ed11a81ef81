#include "ui_harness/ui.hpp"

#include <dlfcn.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tamba::ui {

const std::vector<std::string>& export_names() {
  static const std::vector<std::string> names = {
      "bridge_dispatch_sync",
      "bridge_dispatch_primary",
      "bridge_content_hash",
      "bridge_deliver_dart_fn_output",
      "bridge_vec_u8_new",
      "bridge_vec_u8_resize",
      "bridge_vec_u8_free",
      "bridge_free_wire_sync_sse",
      "bridge_free_wire_sync_dco",
      "bridge_store_post_cobject",
      "bridge_init_dart_api",
      "bridge_create_shutdown_callback",
      "bridge_dart_opaque_encode",
      "bridge_dart_opaque_drop_handle",
      "bridge_dart_opaque_decode",
      "bridge_free_zero_copy_buffer_u8",
      "bridge_free_zero_copy_buffer_u16",
      "bridge_free_zero_copy_buffer_u32",
      "bridge_free_zero_copy_buffer_u64",
      "bridge_free_zero_copy_buffer_i8",
      "bridge_free_zero_copy_buffer_i16",
      "bridge_free_zero_copy_buffer_i32",
      "bridge_free_zero_copy_buffer_i64",
      "bridge_free_zero_copy_buffer_f32",
      "bridge_free_zero_copy_buffer_f64",
  };
  return names;
}

Args& Args::put(std::uint64_t v, int n) {
  for (int k = 0; k < n; ++k) out_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return *this;
}

Args& Args::str(std::string_view s) {
  i32(static_cast<std::int32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

Args& Args::bytes(const Bytes& b) {
  i32(static_cast<std::int32_t>(b.size()));
  return raw(b);
}

Args& Args::strs(const std::vector<std::string>& list) {
  i32(static_cast<std::int32_t>(list.size()));
  for (const auto& s : list) str(s);
  return *this;
}

Args& Args::opt(const std::optional<std::string>& s) {
  flag(s.has_value());
  if (s) str(*s);
  return *this;
}

Args& Args::raw(const Bytes& b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

std::uint64_t Reply::get(int n) {
  if (in_.size() - pos_ < static_cast<std::size_t>(n)) throw std::runtime_error("reply too short");
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(in_[pos_ + k]) << (8 * k);
  pos_ += n;
  return v;
}

std::string Reply::str() {
  const std::int32_t n = i32();
  if (n < 0 || in_.size() - pos_ < static_cast<std::size_t>(n))
    throw std::runtime_error("bad string");
  std::string s(in_.begin() + pos_, in_.begin() + pos_ + n);
  pos_ += n;
  return s;
}

namespace {

struct Queue {
  std::deque<Bytes> messages;
  bool open = true;
  std::size_t refused = 0;
};

// Never destroyed: the bridge's pool threads may still post while the
// process exits, after every static destructor has run.
struct Ports {
  std::mutex lock;
  std::condition_variable arrived;
  std::map<std::int64_t, Queue> queues;
  std::int64_t next = 1000;
};
Ports& ports() {
  static Ports* p = new Ports;
  return *p;
}

template <class F>
void resolve(void* handle, const std::string& name, F& slot) {
  void* sym = dlsym(handle, name.c_str());
  if (!sym) throw std::runtime_error("missing export " + name);
  slot = reinterpret_cast<F>(sym);
}

}  // namespace

bool post(std::int64_t port, Message* message) {
  Ports& p = ports();
  std::lock_guard held(p.lock);
  auto it = p.queues.find(port);
  if (it != p.queues.end() && !it->second.open) {
    ++it->second.refused;
    p.arrived.notify_all();
    return false;
  }
  if (it == p.queues.end() || message->type != 1) return false;
  it->second.messages.emplace_back(message->bytes, message->bytes + message->length);
  p.arrived.notify_all();
  return true;
}

std::int64_t open_port() {
  Ports& p = ports();
  std::lock_guard held(p.lock);
  const std::int64_t port = p.next++;
  p.queues[port];
  return port;
}

void close_port(std::int64_t port) {
  Ports& p = ports();
  std::lock_guard held(p.lock);
  p.queues[port].open = false;
}

std::vector<Bytes> wait(std::int64_t port, std::size_t n, std::chrono::milliseconds timeout) {
  Ports& p = ports();
  std::unique_lock held(p.lock);
  auto& q = p.queues[port];
  p.arrived.wait_for(held, timeout, [&] { return q.messages.size() >= n; });
  std::vector<Bytes> out;
  while (!q.messages.empty() && out.size() < n) {
    out.push_back(std::move(q.messages.front()));
    q.messages.pop_front();
  }
  return out;
}

Bytes wait_one(std::int64_t port, std::chrono::milliseconds timeout) {
  auto got = wait(port, 1, timeout);
  return got.empty() ? Bytes{} : std::move(got.front());
}

std::vector<Bytes> drain(std::int64_t port, std::chrono::milliseconds window) {
  Ports& p = ports();
  std::unique_lock held(p.lock);
  auto& q = p.queues[port];
  p.arrived.wait_for(held, window, [] { return false; });
  std::vector<Bytes> out(q.messages.begin(), q.messages.end());
  q.messages.clear();
  return out;
}

std::size_t wait_refused(std::int64_t port, std::size_t n, std::chrono::milliseconds timeout) {
  Ports& p = ports();
  std::unique_lock held(p.lock);
  auto& q = p.queues[port];
  p.arrived.wait_for(held, timeout, [&] { return q.refused >= n; });
  return q.refused;
}

Library::Library(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  const auto& n = export_names();
  resolve(handle_, n[0], x_.dispatch_sync);
  resolve(handle_, n[1], x_.dispatch_primary);
  resolve(handle_, n[2], x_.content_hash);
  resolve(handle_, n[3], x_.deliver_dart_fn_output);
  resolve(handle_, n[4], x_.vec_u8_new);
  resolve(handle_, n[5], x_.vec_u8_resize);
  resolve(handle_, n[6], x_.vec_u8_free);
  resolve(handle_, n[7], x_.free_wire_sync_sse);
  resolve(handle_, n[8], x_.free_wire_sync_dco);
  resolve(handle_, n[9], x_.store_post_cobject);
  resolve(handle_, n[10], x_.init_dart_api);
  resolve(handle_, n[11], x_.create_shutdown_callback);
  resolve(handle_, n[12], x_.dart_opaque_encode);
  resolve(handle_, n[13], x_.dart_opaque_drop_handle);
  resolve(handle_, n[14], x_.dart_opaque_decode);
  for (int k = 0; k < 10; ++k) resolve(handle_, n[15 + k], x_.free_zero_copy[k]);
}

void Library::register_post(bool on) const { x_.store_post_cobject(on ? &post : nullptr); }

std::uint8_t* Library::buffer(const Bytes& args, std::int32_t capacity) const {
  std::uint8_t* p = x_.vec_u8_new(capacity);
  if (!args.empty()) std::memcpy(p, args.data(), args.size());
  return p;
}

Bytes Library::call_sync(std::int32_t id, const Bytes& args, std::int32_t extra_capacity) const {
  const auto len = static_cast<std::int32_t>(args.size());
  SyncReply r = x_.dispatch_sync(id, buffer(args, len + extra_capacity), len + extra_capacity, len);
  Bytes out(r.ptr, r.ptr + r.len);
  x_.free_wire_sync_sse(r.ptr, r.len);
  return out;
}

void Library::call_on(std::int64_t port, std::int32_t id, const Bytes& args) const {
  const auto len = static_cast<std::int32_t>(args.size());
  x_.dispatch_primary(id, port, buffer(args, len), len, len);
}

std::int64_t Library::call(std::int32_t id, const Bytes& args) const {
  const std::int64_t port = open_port();
  call_on(port, id, args);
  return port;
}

Bytes aborted(std::string_view text) {
  Args a;
  a.u8(3).str(text);
  return a.data();
}

Bytes core_init_args(const std::string& dir, const std::string& device_name) {
  return Args()
      .str(dir)
      .str(device_name)
      .flag(false)  // a phone
      .bytes({})    // a new identity
      .str("")
      .str("")
      .str("1.0")
      .flag(false)
      .bytes({})
      .str("")
      .data();
}

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

const Library& loaded_library(const std::string& path) {
  static auto* guard = new std::mutex;
  static auto* loaded = new std::map<std::string, const Library*>;
  const std::lock_guard lock(*guard);
  const Library*& slot = (*loaded)[path];
  if (!slot) {
    auto* lib = new Library(path);
    lib->register_post();
    slot = lib;
  }
  return *slot;
}

std::string library_path() { return TAMBA_FFI_LIBRARY; }
std::string probe_library_path() { return TAMBA_FFI_PROBE_LIBRARY; }

}  // namespace tamba::ui

// Under LeakSanitizer: the dynamic TLS of a library loaded with dlopen is
// misread by this toolchain's leak checker (it crashes), and the loader's
// own bookkeeping of a library never unloaded is not a leak. Without TLS
// scanning, OpenSSL's per-thread error state of a worker still running at
// exit is held only through thread-specific data and so looks leaked.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "use_tls=0";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:_dl_map_object_deps\nleak:CRYPTO_zalloc\n";
}

namespace tamba::ui::walk {

std::optional<Reply> next_event(std::int64_t events, std::int32_t tag,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Bytes b = wait_one(events, left);
    if (b.empty() || b[0] != 0) return std::nullopt;
    Reply r(std::move(b));
    r.action();
    if (r.i32() == tag) return r;
  }
}

std::string pair_by_code(const Library& lib, std::int64_t events, const std::string& code,
                         const std::string& addr, std::string* error) {
  if (lib.call_sync(pair_code, Args().str(code).opt(addr).data()) != Bytes{0}) {
    if (error) *error = "pair_code refused";
    return {};
  }
  while (auto e = next_event(events, pairing)) {
    const std::string state = e->str(), first = e->str(), second = e->str();
    if (state == "paired") return second;
    if (state == "failed") {
      if (error) *error = "failed: " + first + ": " + second;
      return {};
    }
  }
  if (error) *error = "no pairing outcome";
  return {};
}

bool wait_online(std::int64_t events, const std::string& device_id) {
  while (auto e = next_event(events, computers)) {
    const std::uint32_t count = e->u32();
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string id = e->str();
      e->str();  // name
      e->i32();  // kind
      e->str();  // fingerprint
      const std::string status = e->str();
      if (id == device_id) {
        if (status == "online") return true;
        break;
      }
      // The record's other fields: path, address, two times, third, rtt,
      // features, presence, platform, edition, addresses, version.
      e->str();
      e->str();
      e->i64();
      e->i64();
      e->str();
      e->u32();
      for (std::uint32_t n = e->u32(); n > 0; --n) e->str();
      e->str();
      e->str();
      e->str();
      for (std::uint32_t n = e->u32(); n > 0; --n) e->str();
      e->str();
    }
  }
  return false;
}

std::vector<std::string> screen_rows(Reply& screen, std::uint32_t* session) {
  const std::uint32_t number = screen.u32();
  if (session) *session = number;
  screen.u16();
  screen.u16();
  screen.u8();
  std::vector<std::string> rows;
  for (std::uint32_t n = screen.u32(); n > 0; --n) {
    screen.u16();  // row number
    std::string text;
    for (std::uint32_t k = screen.u32(); k > 0; --k) {
      screen.u16();
      screen.u16();
      text += screen.str();
      screen.u32();
      screen.u32();
      screen.u8();
      screen.u8();
      screen.u32();
      screen.str();
    }
    screen.u8();
    rows.push_back(std::move(text));
  }
  return rows;
}

ScreenFrame screen_frame(Reply& screen) {
  ScreenFrame f;
  f.session = screen.u32();
  f.rows = screen.u16();
  f.columns = screen.u16();
  f.full = screen.u8() != 0;
  for (std::uint32_t n = screen.u32(); n > 0; --n) {
    const std::uint16_t row = screen.u16();
    std::string text;
    std::uint32_t cells = 0;
    for (std::uint32_t k = screen.u32(); k > 0; --k) {
      const std::uint16_t column = screen.u16();
      const std::uint16_t width = screen.u16();
      // Cells the runs leave out are blank.
      if (column > cells) text.append(column - cells, ' ');
      text += screen.str();
      cells = std::max<std::uint32_t>(cells, std::uint32_t{column} + width);
      screen.u32();
      screen.u32();
      screen.u8();
      screen.u8();
      screen.u32();
      screen.str();
    }
    screen.u8();
    f.changed.emplace_back(row, std::move(text));
  }
  f.cursor_column = screen.u16();
  f.cursor_row = screen.u16();
  return f;
}

void Screen::apply(const ScreenFrame& frame) {
  if (frame.full) rows_.assign(frame.rows, std::string());
  rows_.resize(frame.rows);
  for (const auto& [row, text] : frame.changed) {
    if (row >= rows_.size()) rows_.resize(row + 1u);
    rows_[row] = text;
  }
}

bool Screen::holds(std::string_view text, bool whole) const {
  for (const auto& row : rows_) {
    if (!whole && row.find(text) != std::string::npos) return true;
    if (whole) {
      const auto end = row.find_last_not_of(' ');
      if (std::string_view(row).substr(0, end == std::string::npos ? 0 : end + 1) == text)
        return true;
    }
  }
  return false;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string describe(const ScreenFrame& f) {
  std::string out = "session " + std::to_string(f.session) + ", " + std::to_string(f.rows) +
                    " rows x " + std::to_string(f.columns) + (f.full ? ", full" : ", partial") +
                    ", cursor at row " + std::to_string(f.cursor_row) + " column " +
                    std::to_string(f.cursor_column) + "\n";
  for (const auto& [row, text] : f.changed)
    out += "  row " + std::to_string(row) + ": \"" + escaped(text) + "\"\n";
  return out;
}

std::vector<std::string> listing_names(Reply& listing) {
  listing.str();  // path
  listing.str();  // parent
  std::vector<std::string> names;
  for (std::uint32_t n = listing.u32(); n > 0; --n) {
    names.push_back(listing.str());
    listing.str();
    listing.str();
    listing.i64();
    listing.i64();
    listing.str();
    listing.str();
    listing.u8();
  }
  return names;
}

TransferEnd transfer_end(std::int64_t events, std::int64_t id) {
  while (auto e = next_event(events, transfer)) {
    if (e->i64() != id) continue;
    e->u8();   // upload
    e->str();  // device id
    e->str();  // remote path
    e->str();  // local path
    TransferEnd end;
    end.done = e->i64();
    e->i64();  // total
    end.state = e->str();
    end.error = e->str();
    if (end.state != "running") return end;
  }
  return {};
}

std::vector<std::string> git_changes(Reply& status, std::string* branch) {
  status.str();  // top
  const std::string name = status.str();
  if (branch) *branch = name;
  status.str();  // head
  status.str();  // upstream
  status.u32();
  status.u32();
  status.u8();
  status.u8();
  std::vector<std::string> paths;
  for (std::uint32_t n = status.u32(); n > 0; --n) {
    paths.push_back(status.str());
    status.str();
    status.i32();
    status.i32();
    status.u32();
    status.u32();
    status.u8();
  }
  return paths;
}

std::pair<std::uint16_t, std::string> forward_entry(Reply& forward) {
  forward.str();  // device id
  forward.u16();  // remote port
  const std::uint16_t local = forward.u16();
  forward.u32();  // connections
  forward.str();  // error
  forward.str();  // error code
  return {local, forward.str()};
}

}  // namespace tamba::ui::walk

namespace tamba::ui {

namespace {
void write_file(const char* path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

bool isolate_network() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  if (uid != 0) {
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

}  // namespace tamba::ui
