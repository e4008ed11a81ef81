/*
 * Turns the bytes of a call's arguments into typed values, one function for each argument type.
 * They draw on the same Reader and move it forward, so they must be called in the order the
 * arguments were written. An unknown tag or a malformed port throws Abort instead of giving a
 * default.
 */
#include "tamba-ffi/bridge/args.hpp"

#include <cerrno>
#include <cstdlib>

#include "tamba-ffi/records/record.hpp"

namespace tamba::ffi::bridge {

namespace {

constexpr const char kUnreachable[] =
    "internal error: entered unreachable code: Invalid variant for ";

}  // namespace

// Tags 0 to 2 pass; a 3 aborts with the prefix and the number.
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

UiHarness read_harness(Reader& r) { return ffi::read<UiHarness>(r); }
UiLaunchCommand read_launch_command(Reader& r) { return ffi::read<UiLaunchCommand>(r); }

UiLaunchEdit read_launch_edit(Reader& r) {
  const std::int32_t tag = r.i32();
  // The cast turns a negative tag into a large number, so -1 fails the same test as 4.
  if (static_cast<std::uint32_t>(tag) >= 4) throw Abort("not implemented: ");
  switch (tag) {
    case 0:
      return {decltype(UiLaunchEdit::change)(std::in_place_index<0>, read_launch_command(r))};
    case 1:
      // Chosen by index, because alternatives 1 and 2 are both built from a text.
      return {decltype(UiLaunchEdit::change)(std::in_place_index<1>, r.string())};
    case 2:
      return {decltype(UiLaunchEdit::change)(std::in_place_index<2>, r.string())};
    default:
      return {decltype(UiLaunchEdit::change)(std::in_place_index<3>, r.strings())};
  }
}

std::vector<UiNearby> read_nearbys(Reader& r) {
  std::vector<UiNearby> out;
  records::take(r, out);
  return out;
}

SinkPort read_sink(Reader& r) {
  // An optional sign, then decimal digits, within a signed 64-bit number.
  const std::string text = r.string();
  std::size_t k = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool digits = k < text.size();
  // strtoll alone would also accept leading spaces, hence the check of each character.
  for (std::size_t i = k; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
  if (digits) {
    // Overflow shows in errno, which strtoll does not clear itself: "+42" gives 42,
    // "9223372036854775808" aborts.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end == text.c_str() + text.size()) return SinkPort{v};
  }
  throw Abort("invalid stream sink: not a decimal port number");
}

}  // namespace tamba::ffi::bridge
