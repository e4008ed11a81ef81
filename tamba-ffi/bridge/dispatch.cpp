#include "tamba-ffi/bridge/dispatch.hpp"

#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/bridge/handler.hpp"
#include "tamba-ffi/bridge/report.hpp"

namespace tamba::ffi::bridge {

namespace {

constexpr std::string_view kTarget = "tamba_ffi::bridge";

// Owns an argument buffer from the call on; releases it when the
// arguments have been read, whatever the outcome.
class ArgBuffer {
 public:
  ArgBuffer(std::uint8_t* data, std::int32_t capacity, std::int32_t length) noexcept
      : data_(data),
        size_(data && capacity > 0 ? static_cast<std::size_t>(capacity) : 0),
        // A negative data length can never be met by the end check.
        end_(length >= 0 ? static_cast<std::size_t>(length)
                         : std::numeric_limits<std::size_t>::max()) {}
  ~ArgBuffer() { std::free(data_); }
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;
  Reader reader() const noexcept { return Reader(data_, size_, end_); }

 private:
  std::uint8_t* data_;
  std::size_t size_;
  std::size_t end_;
};

// Decoded form of an argument: a stream sink stays a bare port until the
// whole call has been read, so a malformed call never opens a stream.
template <class T>
struct Decoded {
  using type = T;
};
template <>
struct Decoded<StreamSink> {
  using type = SinkPort;
};

template <class T>
struct Tag {};

bool read_arg(Reader& r, Tag<bool>) { return r.boolean(); }
std::uint8_t read_arg(Reader& r, Tag<std::uint8_t>) { return r.u8(); }
std::uint16_t read_arg(Reader& r, Tag<std::uint16_t>) { return r.u16(); }
std::uint32_t read_arg(Reader& r, Tag<std::uint32_t>) { return r.u32(); }
std::uint64_t read_arg(Reader& r, Tag<std::uint64_t>) { return r.u64(); }
std::int32_t read_arg(Reader& r, Tag<std::int32_t>) { return r.i32(); }
std::int64_t read_arg(Reader& r, Tag<std::int64_t>) { return r.i64(); }
std::string read_arg(Reader& r, Tag<std::string>) { return r.string(); }
std::optional<std::string> read_arg(Reader& r, Tag<std::optional<std::string>>) {
  return r.optional_string();
}
std::vector<std::string> read_arg(Reader& r, Tag<std::vector<std::string>>) { return r.strings(); }
std::vector<std::uint8_t> read_arg(Reader& r, Tag<std::vector<std::uint8_t>>) { return r.bytes(); }
SessionWatch read_arg(Reader& r, Tag<SessionWatch>) { return read_session_watch(r); }
UiFsOrder read_arg(Reader& r, Tag<UiFsOrder>) { return read_fs_order(r); }
UiGitGroup read_arg(Reader& r, Tag<UiGitGroup>) { return read_git_group(r); }
UiListKind read_arg(Reader& r, Tag<UiListKind>) { return read_list_kind(r); }
UiHarness read_arg(Reader& r, Tag<UiHarness>) { return read_harness(r); }
UiLaunchCommand read_arg(Reader& r, Tag<UiLaunchCommand>) { return read_launch_command(r); }
UiLaunchEdit read_arg(Reader& r, Tag<UiLaunchEdit>) { return read_launch_edit(r); }
std::vector<UiNearby> read_arg(Reader& r, Tag<std::vector<UiNearby>>) { return read_nearbys(r); }
SinkPort read_arg(Reader& r, Tag<SinkPort>) { return read_sink(r); }

template <class Tuple>
struct Reading;
template <class... A>
struct Reading<std::tuple<A...>> {
  using decoded = std::tuple<typename Decoded<A>::type...>;
  using live = std::tuple<A...>;
  static decoded read(Reader& r) {
    // Braced initialisation reads the arguments left to right.
    return decoded{read_arg(r, Tag<typename Decoded<A>::type>{})...};
  }
};

template <class T>
T&& arm(T&& v) {
  return std::forward<T>(v);
}
inline StreamSink arm(SinkPort p) { return StreamSink(p.port); }

template <class Op>
using Live = typename Reading<typename Op::args>::live;

// Reads the whole call and releases its buffer; the values are ready to
// cross to the body.
template <class Op>
Live<Op> read_call(std::uint8_t* data, std::int32_t capacity, std::int32_t length) {
  typename Reading<typename Op::args>::decoded decoded = [&] {
    ArgBuffer buffer(data, capacity, length);
    Reader r = buffer.reader();
    auto values = Reading<typename Op::args>::read(r);
    r.finish();
    return values;
  }();
  return std::apply([](auto&&... v) { return Live<Op>{arm(std::move(v))...}; }, std::move(decoded));
}

template <class Op>
[[noreturn]] void not_implemented() {
  throw Abort("not implemented: " + std::string(Op::name));
}

void write_error(Writer& w, const tamba::Error& e) { w.string(report(e)); }
void write_error(Writer& w, const ApiError& e) { write(w, e); }

// The reply for what a body returned.
template <class Op, class Out>
Writer reply_for(Out&& out) {
  using R = typename Op::result;
  if constexpr (std::is_same_v<typename Op::error, ops::none>) {
    Writer w(Action::success);
    if constexpr (!std::is_void_v<R>) write(w, out);
    return w;
  } else {
    if (!out.ok()) {
      Writer w(Action::error);
      write_error(w, out.error());
      return w;
    }
    Writer w(Action::success);
    if constexpr (!std::is_void_v<R>) write(w, out.value());
    return w;
  }
}

template <class Op, class Args>
Writer run_body(const Body<Op>& body, Args&& args) {
  if constexpr (std::is_void_v<BodyResult<Op>>) {
    std::apply(body, std::forward<Args>(args));
    return Writer(Action::success);
  } else {
    return reply_for<Op>(std::apply(body, std::forward<Args>(args)));
  }
}

void note_abort(std::string_view op, const std::string& text) {
  if (diagnostic_level() > core::log::Level::info) return;
  core::log::info(kTarget, "call aborted", {{"op", std::string(op)}, {"failure", text}});
}

template <class Op>
BridgeSyncReply sync_entry(std::uint8_t* data, std::int32_t capacity,
                           std::int32_t length) noexcept {
  Writer w;
  try {
    try {
      auto args = read_call<Op>(data, capacity, length);
      const Body<Op>* body = body_of<Op>();
      if (!body) not_implemented<Op>();
      w = run_body<Op>(*body, std::move(args));
      if (w.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Abort("reply of " + std::to_string(w.size()) + " bytes is too long");
      }
    } catch (...) {
      const std::string text = current_failure_text();
      note_abort(Op::name, text);
      w = aborted_reply(text);
    }
  } catch (...) {
    w = aborted_reply(kNoFailureText);
  }
  std::size_t size = 0;
  std::uint8_t* p = w.release(size);
  return BridgeSyncReply{p, static_cast<std::int32_t>(size)};
}

void post_reply(std::int64_t port, const Writer& w) noexcept { post(port, w.view()); }

void post_abort(std::int64_t port, std::string_view op) noexcept {
  try {
    const std::string text = current_failure_text();
    note_abort(op, text);
    post_reply(port, aborted_reply(text));
  } catch (...) {
    try {
      post_reply(port, aborted_reply(kNoFailureText));
    } catch (...) {
    }
  }
}

template <class Op>
void run_pool(std::int64_t port, Live<Op>& args) noexcept {
  try {
    const Body<Op>* body = body_of<Op>();
    if (!body) not_implemented<Op>();
    Writer w = run_body<Op>(*body, std::move(args));
    post_reply(port, w);
  } catch (...) {
    post_abort(port, Op::name);
  }
}

template <class Op>
boost::asio::awaitable<void> run_future(std::int64_t port, Live<Op> args) {
  std::optional<Writer> w;
  bool failed = false;
  try {
    const Body<Op>* body = body_of<Op>();
    if (!body) not_implemented<Op>();
    if constexpr (std::is_void_v<BodyResult<Op>>) {
      co_await std::apply(*body, std::move(args));
      w.emplace(Action::success);
    } else {
      auto out = co_await std::apply(*body, std::move(args));
      w.emplace(reply_for<Op>(std::move(out)));
    }
  } catch (...) {
    failed = true;
    post_abort(port, Op::name);
  }
  if (!failed) post_reply(port, *w);
}

template <class Op>
void primary_entry(std::int64_t port, std::uint8_t* data, std::int32_t capacity,
                   std::int32_t length) noexcept {
  try {
    auto args = read_call<Op>(data, capacity, length);
    Handler& handler = Handler::get();
    if constexpr (Op::mode == Mode::future) {
      // Nothing waits for the task: the handle is dropped and the task runs
      // on, its failures captured into the reply.
      (void)core::rt::spawn(handler.executor().get_executor(),
                            run_future<Op>(port, std::move(args)));
    } else {
      handler.queue([port, args = std::move(args)]() mutable { run_pool<Op>(port, args); });
    }
  } catch (...) {
    post_abort(port, Op::name);
  }
}

template <class Op>
std::optional<std::string> check_entry(const std::uint8_t* data, std::size_t size) {
  try {
    Reader r(data, size, size);
    auto values = Reading<typename Op::args>::read(r);
    r.finish();
    (void)values;
    return std::nullopt;
  } catch (const Abort& a) {
    return std::string(a.what());
  }
}

using SyncFn = BridgeSyncReply (*)(std::uint8_t*, std::int32_t, std::int32_t) noexcept;
using PrimaryFn = void (*)(std::int64_t, std::uint8_t*, std::int32_t, std::int32_t) noexcept;
using CheckFn = std::optional<std::string> (*)(const std::uint8_t*, std::size_t);

template <class Op>
constexpr SyncFn sync_slot() {
  if constexpr (Op::mode == Mode::sync)
    return &sync_entry<Op>;
  else
    return nullptr;
}
template <class Op>
constexpr PrimaryFn primary_slot() {
  if constexpr (Op::mode == Mode::sync)
    return nullptr;
  else
    return &primary_entry<Op>;
}

constexpr SyncFn kSyncTable[kOpCount + 1] = {
    nullptr,
#define OP(ID, NAME, ...) sync_slot<ops::NAME>(),
#include "tamba-ffi/bridge/ops.def"
#undef OP
};

constexpr PrimaryFn kPrimaryTable[kOpCount + 1] = {
    nullptr,
#define OP(ID, NAME, ...) primary_slot<ops::NAME>(),
#include "tamba-ffi/bridge/ops.def"
#undef OP
};

constexpr CheckFn kCheckTable[kOpCount + 1] = {
    nullptr,
#define OP(ID, NAME, ...) &check_entry<ops::NAME>,
#include "tamba-ffi/bridge/ops.def"
#undef OP
};

std::string unknown_op(std::int32_t id, const char* entry) {
  return "no operation with id " + std::to_string(id) + " is served by " + entry;
}

}  // namespace

BridgeSyncReply dispatch_sync(std::int32_t id, std::uint8_t* data, std::int32_t capacity,
                              std::int32_t length) noexcept {
  const SyncFn fn = id >= 1 && id <= kOpCount ? kSyncTable[id] : nullptr;
  if (fn) {
    try {
      Handler::get();
    } catch (...) {
      // Building the pool failed (no threads); synchronous calls still run.
    }
    return fn(data, capacity, length);
  }
  std::free(data);
  Writer w;
  try {
    w = aborted_reply(unknown_op(id, "bridge_dispatch_sync"));
  } catch (...) {
    w = Writer(Action::aborted);
  }
  std::size_t size = 0;
  std::uint8_t* p = w.release(size);
  return BridgeSyncReply{p, static_cast<std::int32_t>(size)};
}

void dispatch_primary(std::int32_t id, std::int64_t port, std::uint8_t* data, std::int32_t capacity,
                      std::int32_t length) noexcept {
  const PrimaryFn fn = id >= 1 && id <= kOpCount ? kPrimaryTable[id] : nullptr;
  if (fn) return fn(port, data, capacity, length);
  std::free(data);
  try {
    post_reply(port, aborted_reply(unknown_op(id, "bridge_dispatch_primary")));
  } catch (...) {
  }
}

std::optional<std::string> check_arguments(std::int32_t id, const std::uint8_t* data,
                                           std::size_t size) {
  if (id < 1 || id > kOpCount) return unknown_op(id, "the operation table");
  return kCheckTable[id](data, size);
}

}  // namespace tamba::ffi::bridge
