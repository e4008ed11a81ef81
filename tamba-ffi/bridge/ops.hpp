// The 183 operations of the bridge, declared once in ops.def. Each becomes
// a type in `ops` (id, name, mode, argument types, result, error), and the
// runtime table `kOps` lists them by id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-ffi/bridge/api_error.hpp"
#include "tamba-ffi/bridge/args.hpp"
#include "tamba-ffi/bridge/codec.hpp"
#include "tamba-ffi/bridge/ports.hpp"
#include "tamba-ffi/records/api_records.hpp"

namespace tamba::ffi::bridge {

enum class Mode : std::uint8_t { sync, pool, stream, future };
enum class ErrorKind : std::uint8_t { none, general, api };

inline constexpr std::int32_t kOpCount = 183;

namespace ops {

namespace types {
using unit = void;
using boolean = bool;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using str = std::string;
using optstr = std::optional<std::string>;
using strs = std::vector<std::string>;
using bytes = std::vector<std::uint8_t>;
using nearbys = std::vector<UiNearby>;
using sink = StreamSink;
using bridge::SessionWatch;
using bridge::UiFsOrder;
using bridge::UiGitGroup;
using bridge::UiListKind;
using ffi::UiHarness;
using ffi::UiLaunchCommand;
using ffi::UiLaunchEdit;
// Error types.
struct none {};
using general = tamba::Error;
using api = ApiError;
}  // namespace types

using namespace types;

template <std::int32_t Id>
struct ById;

// Record results are the record types, so a body returning another record
// does not compile.
#define rec(N) N
#define recs(N) std::vector<N>
#define optrec(N) std::optional<N>
#define OP(ID, NAME, MODE, RES, ERR, ...)                   \
  struct NAME {                                             \
    static constexpr std::int32_t id = ID;                  \
    static constexpr std::string_view name = #NAME;         \
    static constexpr Mode mode = Mode::MODE;                \
    static constexpr ErrorKind error_kind = ErrorKind::ERR; \
    using args = std::tuple<__VA_ARGS__>;                   \
    using result = RES;                                     \
    using error = ERR;                                      \
  };                                                        \
  template <>                                               \
  struct ById<ID> {                                         \
    using type = NAME;                                      \
  };
#include "tamba-ffi/bridge/ops.def"
#undef OP
#undef rec
#undef recs
#undef optrec

}  // namespace ops

// One row of the table, for lookups by id and for checks.
struct OpInfo {
  std::int32_t id;
  std::string_view name;
  Mode mode;
  ErrorKind error;
  std::string_view result;  // as declared, e.g. "rec(UiCoreInfo)"
  std::string_view args;    // as declared, e.g. "u32, str, boolean"
};

inline constexpr std::array<OpInfo, kOpCount> kOps = {{
#define OP(ID, NAME, MODE, RES, ERR, ...) \
  OpInfo{ID, #NAME, Mode::MODE, ErrorKind::ERR, #RES, #__VA_ARGS__},
#include "tamba-ffi/bridge/ops.def"
#undef OP
}};

// The row of an id, or null outside 1..183.
constexpr const OpInfo* op_info(std::int32_t id) {
  return id >= 1 && id <= kOpCount ? &kOps[static_cast<std::size_t>(id - 1)] : nullptr;
}

namespace detail {
constexpr bool ids_follow_names() {
  for (std::size_t k = 0; k < kOps.size(); ++k) {
    if (kOps[k].id != static_cast<std::int32_t>(k + 1)) return false;
    if (k > 0 && !(kOps[k - 1].name < kOps[k].name)) return false;
  }
  return true;
}
constexpr int count_mode(Mode m) {
  int n = 0;
  for (const auto& op : kOps) n += op.mode == m;
  return n;
}
}  // namespace detail

static_assert(detail::ids_follow_names(), "ids must follow the byte-wise order of the names");
static_assert(detail::count_mode(Mode::sync) == 121);
static_assert(detail::count_mode(Mode::pool) + detail::count_mode(Mode::stream) == 30);
static_assert(detail::count_mode(Mode::stream) == 3);
static_assert(detail::count_mode(Mode::future) == 32);

}  // namespace tamba::ffi::bridge
