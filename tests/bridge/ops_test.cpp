#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tamba-ffi/bridge/dispatch.hpp"
#include "tamba-ffi/bridge/ops.hpp"

// Byte fixtures keep their hand-made layout.
// clang-format off

namespace tamba::ffi::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BridgeOps, TableCountsAndOrder) {
  std::map<Mode, int> modes;
  for (std::size_t k = 0; k < kOps.size(); ++k) {
    EXPECT_EQ(kOps[k].id, static_cast<std::int32_t>(k + 1));
    if (k > 0) {
      EXPECT_LT(kOps[k - 1].name, kOps[k].name);
    }
    ++modes[kOps[k].mode];
  }
  EXPECT_EQ(modes[Mode::sync], 121);
  EXPECT_EQ(modes[Mode::pool], 27);
  EXPECT_EQ(modes[Mode::stream], 3);
  EXPECT_EQ(modes[Mode::future], 32);

  struct Row {
    std::int32_t id;
    const char* name;
    Mode mode;
  };
  for (const Row& row : std::vector<Row>{{1, "account_approve", Mode::sync},
                                         {35, "admin_start", Mode::stream},
                                         {58, "check_relay_server", Mode::future},
                                         {64, "core_events", Mode::stream},
                                         {99, "init_app", Mode::pool},
                                         {111, "mic_start", Mode::stream},
                                         {169, "ui_launch_permission_default", Mode::pool},
                                         {181, "voice_status", Mode::future},
                                         {183, "watch_sessions", Mode::sync}}) {
    EXPECT_EQ(op_info(row.id)->name, row.name);
    EXPECT_EQ(op_info(row.id)->mode, row.mode);
  }
  EXPECT_EQ(op_info(0), nullptr);
  EXPECT_EQ(op_info(184), nullptr);
}

// A well-formed value of each argument type, written by hand.
class Enc {
 public:
  Enc& n(std::uint64_t v, int size) {
    for (int k = 0; k < size; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  Enc& s(const std::string& v) {
    n(v.size(), 4);
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Enc& strs1() { return n(1, 4).s("w"); }
  Bytes b;
};

void put(Enc& e, const std::string& type) {
  if (type == "boolean" || type == "u8") e.n(1, 1);
  else if (type == "u16") e.n(7, 2);
  else if (type == "u32" || type == "i32") e.n(7, 4);
  else if (type == "u64" || type == "i64") e.n(7, 8);
  else if (type == "str") e.s("text");
  else if (type == "optstr") e.n(1, 1).s("idle");
  else if (type == "strs") e.strs1();
  else if (type == "bytes") e.n(2, 4).n(0xFFFF, 2);
  else if (type == "sink") e.s("-42");
  else if (type == "SessionWatch" || type == "UiListKind") e.n(2, 4);
  else if (type == "UiFsOrder") e.n(3, 4);
  else if (type == "UiGitGroup") e.n(4, 4);
  else if (type == "UiLaunchEdit") e.n(3, 4).strs1();
  else if (type == "nearbys") e.n(1, 4).s("id").s("name").n(0, 1).strs1();
  else if (type == "UiHarness") {
    e.n(1, 4).s("id").s("label").s("short").s("command");
    e.n(1, 4).s("m").s("mode").n(1, 4);  // modes
    e.n(1, 1).n(0, 1).s("mc").s("ec").s("mec").n(1, 1).s("@").s("agent");
    e.n(1, 4).s("p").strs1().n(1, 1);  // permissions
    e.strs1().strs1().strs1();
  } else if (type == "UiLaunchCommand") {
    e.s("id").s("name").s("claude").s("prog").strs1();
    e.n(1, 4).s("K").s("V").n(1, 1);  // env
    e.s("perm").s("model").s("effort").n(2, 4).n(1, 1).n(0, 1).n(1, 1);
  } else {
    ADD_FAILURE() << "unknown argument type " << type;
  }
}

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> out;
  std::stringstream in{std::string(list)};
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(' '));
    out.push_back(item);
  }
  return out;
}

TEST(BridgeOps, EveryOperationReadsExactlyItsArguments) {
  for (const OpInfo& op : kOps) {
    SCOPED_TRACE(std::string(op.name));
    Enc e;
    for (const auto& type : split(op.args)) put(e, type);
    Bytes args = e.b;
    EXPECT_EQ(check_arguments(op.id, args.data(), args.size()), std::nullopt);
    args.push_back(0);
    EXPECT_NE(check_arguments(op.id, args.data(), args.size()), std::nullopt);
    args.pop_back();
    if (!args.empty()) {
      args.pop_back();
      EXPECT_NE(check_arguments(op.id, args.data(), args.size()), std::nullopt);
    }
  }
}

TEST(BridgeOps, EnumerationTagsOutOfRange) {
  struct Case {
    std::int32_t id;
    Bytes prefix;  // arguments before the tag
    std::int32_t tag;
    std::string text;
  };
  const std::string u = "internal error: entered unreachable code: Invalid variant for ";
  const Bytes session = {1, 0, 0, 0};
  const Bytes device = {1, 0, 0, 0, 'd'};
  const std::vector<Case> cases = {
      {183, {}, 3, u + "SessionWatch: 3"},
      {183, {}, -1, u + "SessionWatch: -1"},
      {43, session, 3, u + "UiListKind: 3"},
      {44, session, std::numeric_limits<std::int32_t>::min(), u + "UiListKind: -2147483648"},
      {68, device, 4, "not implemented: "},
      {23, device, -7, "not implemented: "},
  };
  for (const auto& c : cases) {
    Bytes args = c.prefix;
    for (int k = 0; k < 4; ++k) args.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(c.tag) >> (8 * k)));
    if (c.id == 43) args.insert(args.end(), 4, 0);
    if (c.id == 44) args.insert(args.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(check_arguments(c.id, args.data(), args.size()), c.text);
  }
  // The last valid tags of UiFsOrder and UiGitGroup read, the next ones fail.
  Enc fs;
  fs.s("pc").s("/").n(0, 4).n(0, 4).n(4, 4);
  EXPECT_EQ(check_arguments(80, fs.b.data(), fs.b.size()), u + "UiFsOrder: 4");
  Enc git;
  git.s("pc").s("a").s("b").s("c").n(5, 4).s("d").n(0, 4);
  EXPECT_EQ(check_arguments(89, git.b.data(), git.b.size()), u + "UiGitGroup: 5");
}

}  // namespace
}  // namespace tamba::ffi::bridge
// clang-format on
