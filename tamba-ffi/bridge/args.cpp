#include "tamba-ffi/bridge/args.hpp"

#include <cerrno>
#include <cstdlib>

namespace tamba::ffi::bridge {

namespace {

constexpr const char kUnreachable[] = "internal error: entered unreachable code: Invalid variant for ";

template <class T, class F>
std::vector<T> read_list(Reader& r, std::size_t min_item_size, F&& read_item) {
  const std::size_t n = r.count(min_item_size);
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.push_back(read_item(r));
  return out;
}

UiHarnessMode read_mode(Reader& r) {
  UiHarnessMode m;
  m.id = r.string();
  m.name = r.string();
  m.shown = r.i32();
  return m;
}

UiLaunchPermission read_permission(Reader& r) {
  UiLaunchPermission p;
  p.id = r.string();
  p.args = r.strings();
  p.risky = r.boolean();
  return p;
}

UiLaunchEnv read_env(Reader& r) {
  UiLaunchEnv e;
  e.name = r.string();
  e.value = r.string();
  e.hidden = r.boolean();
  return e;
}

UiNearby read_nearby(Reader& r) {
  UiNearby n;
  n.device_id = r.string();
  n.name = r.string();
  n.flag = r.boolean();
  n.addrs = r.strings();
  return n;
}

}  // namespace

SessionWatch read_session_watch(Reader& r) {
  return SessionWatch{r.tag(3, std::string(kUnreachable) + "SessionWatch: ")};
}
UiFsOrder read_fs_order(Reader& r) {
  return UiFsOrder{r.tag(4, std::string(kUnreachable) + "UiFsOrder: ")};
}
UiGitGroup read_git_group(Reader& r) {
  return UiGitGroup{r.tag(5, std::string(kUnreachable) + "UiGitGroup: ")};
}
UiListKind read_list_kind(Reader& r) {
  return UiListKind{r.tag(3, std::string(kUnreachable) + "UiListKind: ")};
}

UiHarness read_harness(Reader& r) {
  UiHarness h;
  h.harness = r.i32();
  h.id = r.string();
  h.label = r.string();
  h.short_label = r.string();
  h.command = r.string();
  h.modes = read_list<UiHarnessMode>(r, 12, read_mode);
  h.recall_queued = r.boolean();
  h.send_queued = r.boolean();
  h.model_command = r.string();
  h.effort_command = r.string();
  h.model_effort_command = r.string();
  h.switch_between_turns = r.boolean();
  h.mention = r.string();
  h.agent_name = r.string();
  h.permissions = read_list<UiLaunchPermission>(r, 9, read_permission);
  h.model_args = r.strings();
  h.effort_args = r.strings();
  h.efforts = r.strings();
  return h;
}

UiLaunchCommand read_launch_command(Reader& r) {
  UiLaunchCommand c;
  c.id = r.string();
  c.name = r.string();
  c.harness = r.string();
  c.program = r.string();
  c.args = r.strings();
  c.env = read_list<UiLaunchEnv>(r, 9, read_env);
  c.permission = r.string();
  c.model = r.string();
  c.effort = r.string();
  c.opens_in = r.i32();
  c.preset = r.boolean();
  c.changed = r.boolean();
  c.installed = r.boolean();
  return c;
}

UiLaunchEdit read_launch_edit(Reader& r) {
  const std::int32_t tag = r.i32();
  if (static_cast<std::uint32_t>(tag) >= 4) throw Abort("not implemented: ");
  switch (tag) {
    case 0: return {decltype(UiLaunchEdit::change)(std::in_place_index<0>, read_launch_command(r))};
    case 1: return {decltype(UiLaunchEdit::change)(std::in_place_index<1>, r.string())};
    case 2: return {decltype(UiLaunchEdit::change)(std::in_place_index<2>, r.string())};
    default: return {decltype(UiLaunchEdit::change)(std::in_place_index<3>, r.strings())};
  }
}

std::vector<UiNearby> read_nearbys(Reader& r) { return read_list<UiNearby>(r, 13, read_nearby); }

SinkPort read_sink(Reader& r) {
  // An optional sign, then decimal digits, within a signed 64-bit number.
  const std::string text = r.string();
  std::size_t k = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool digits = k < text.size();
  for (std::size_t i = k; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
  if (digits) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end == text.c_str() + text.size()) return SinkPort{v};
  }
  throw Abort("invalid stream sink: not a decimal port number");
}

}  // namespace tamba::ffi::bridge
