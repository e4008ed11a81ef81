// Bodies for a test build of the library, so that the stand-in user
// interface can see every kind of reply through the real entry points.
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/bridge/report.hpp"

namespace {

namespace b = tamba::ffi::bridge;
namespace ops = tamba::ffi::bridge::ops;
using tamba::Error;
using tamba::ffi::ApiError;

// Only the account_approve body raises this count and kept_bytes reads it back, so a test can tell
// whether a call reached its body apart from what the reply says. Calls may come from several
// threads, hence the atomic.
std::atomic<std::uint64_t> g_runs{0};
// Guards both g_last and g_held; every body that touches either one takes it first.
std::mutex g_lock;
std::string g_last;
std::optional<b::StreamSink> g_held;

void remember(std::string s) {
  std::lock_guard held(g_lock);
  g_last = std::move(s);
}

const b::BodyRegistration<ops::account_approve> r1{[](std::string s) {
  ++g_runs;
  remember(std::move(s));
}};
const b::BodyRegistration<ops::kept_bytes> r2{[] { return g_runs.load(); }};
// The copy for the return value is made before the guard is released, so a concurrent remember
// cannot change the string halfway through.
const b::BodyRegistration<ops::log_dir> r3{[] {
  std::lock_guard held(g_lock);
  return g_last;
}};
// The result depends on force alone, which shows the caller how the bool byte was decoded.
const b::BodyRegistration<ops::agent_send> r4{
    [](std::uint32_t, std::string, bool force) -> std::uint64_t { return force ? 1 : 0; }};
const b::BodyRegistration<ops::watch_sessions> r5{
    [](b::SessionWatch w) { remember("watch " + std::to_string(static_cast<int>(w))); }};
const b::BodyRegistration<ops::normalize_peer_addr> r6{
    [](std::string s) -> std::optional<std::string> {
      if (s.empty()) return std::nullopt;
      return s;
    }};
// The kind goes back unchanged, negative values included, and the fields not set here show how
// defaults are encoded.
const b::BodyRegistration<ops::harness_of> r7{[](std::int32_t kind) {
  tamba::ffi::UiHarness h;
  h.harness = kind;
  h.id = "probe";
  return h;
}};
// Mixes fields of both records, so reading the first one wrongly also spoils what is taken from
// the second. One mode and one variable give "claude /bin/claude 1 1 installed".
const b::BodyRegistration<ops::launch_command_line> r8{[](b::UiHarness h, b::UiLaunchCommand c) {
  return h.id + " " + c.program + " " + std::to_string(h.modes.size()) + " " +
         std::to_string(c.env.size()) + " " + (c.installed ? "installed" : "-");
}};
// The brackets keep a present but empty text ("c|[]") apart from a missing one ("c|absent").
const b::BodyRegistration<ops::pair_code> r9{[](std::string code, std::optional<std::string> text) {
  remember(code + "|" + (text ? "[" + *text + "]" : "absent"));
}};
const b::BodyRegistration<ops::core_init> r10{
    [](std::string, std::string, bool, std::vector<std::uint8_t>, std::string, std::string,
       std::string, bool, std::vector<std::uint8_t>,
       std::string) -> tamba::Result<tamba::ffi::UiCoreInfo> {
      return Error("disk full").context("Couldn't open the store");
    }};
const b::BodyRegistration<ops::edit_launch_commands> r11{
    [](std::string, b::UiLaunchEdit e) { remember("edit " + std::to_string(e.change.index())); }};
const b::BodyRegistration<ops::set_nearby> r12{
    [](std::vector<b::UiNearby> n) { remember("nearby " + std::to_string(n.size())); }};

// Pool bodies.
const b::BodyRegistration<ops::autostart_enabled> p1{[] { return true; }};
const b::BodyRegistration<ops::read_log> p2{
    []() -> std::string { throw std::runtime_error("probe failure"); }};
const b::BodyRegistration<ops::cli_status> p3{
    []() -> tamba::ffi::UiCliStatus { b::panic("probe panic"); }};
// Two contexts leave two causes, which the reply numbers 0 and 1; core_init has one context and
// its single cause stays unnumbered.
const b::BodyRegistration<ops::cli_install> p4{[]() -> tamba::Result<std::string> {
  return Error("permission denied").context("Couldn't write the shim").context("install failed");
}};

// Streams: core_events keeps its sink in a slot (a second holder) until
// clear_kept empties it; mic_start posts two items and lets go.
const b::BodyRegistration<ops::core_events> s1{[](b::StreamSink sink) -> tamba::Result<void> {
  // Must come before the move below, after which this parameter no longer holds the stream.
  sink.add(std::string("first"));
  std::lock_guard held(g_lock);
  g_held = std::move(sink);  // releases any earlier sink
  return {};
}};
const b::BodyRegistration<ops::clear_kept> s2{[] {
  std::lock_guard held(g_lock);
  g_held.reset();
}};
// The parameter is the sink's only holder, so the close follows the second item as soon as the
// body lets go.
const b::BodyRegistration<ops::mic_start> s3{[](b::StreamSink sink) -> tamba::Result<void> {
  sink.add(std::vector<std::uint8_t>{1, 2});
  sink.add(std::vector<std::uint8_t>{3});
  return {};
}};

// Futures.
const b::BodyRegistration<ops::fs_stat> f1{
    [](std::string computer,
       std::string path) -> boost::asio::awaitable<tamba::Result<tamba::ffi::UiFsEntry, ApiError>> {
      if (computer.empty()) co_return ApiError{"not_ready", "core not started"};
      tamba::ffi::UiFsEntry entry;
      entry.path = path;
      co_return entry;
    }};
const b::BodyRegistration<ops::session_viewed> f2{
    [](std::string, std::string) -> boost::asio::awaitable<tamba::Result<std::int64_t, ApiError>> {
      co_return std::int64_t{-2};
    }};
const b::BodyRegistration<ops::remote_features> f3{
    [](std::string) -> boost::asio::awaitable<tamba::Result<std::vector<std::string>, ApiError>> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine.
      // Without it the exception would leave the plain call instead of travelling through the
      // awaitable.
      throw std::runtime_error("future failure");
      co_return std::vector<std::string>{};
    }};

}  // namespace
