// The generator refuses schemas it cannot write canonically, with a
// message naming the field, instead of emitting wrong code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct BadSchema {
  const char* name;
  const char* body;
  const char* message;
};

const BadSchema kBad[] = {
    {"zigzag", "message M { sint32 a = 1; }", "M.a: field type 17 is not supported"},
    {"double", "message M { double a = 1; }", "M.a: field type 1 is not supported"},
    {"fixed", "message M { fixed32 a = 1; }", "M.a: field type 7 is not supported"},
    {"repeated_int64", "message M { repeated int64 a = 1; }",
     "M.a: repeated int64 is not supported"},
    {"map_of_numbers", "message M { map<string, int32> a = 1; }",
     "M.a: only map<string, string> is supported"},
    {"oneof_below_field", "message M { oneof o { bool x = 1; } uint32 y = 2; }",
     "M.o: oneof tags must lie above the message's other fields"},
    {"oneof_uint32_member", "message M { oneof o { uint32 x = 1; } }",
     "M.x: oneof members must be messages, bool or string"},
    {"self_containing", "message M { M child = 1; }", "M contains itself"},
    {"containing_through_other", "message A { B b = 1; } message B { A a = 1; }",
     "contains itself"},
};

class GeneratorRefuses : public testing::TestWithParam<BadSchema> {};

void PrintTo(const BadSchema& s, std::ostream* os) { *os << s.name; }

TEST_P(GeneratorRefuses, WithAClearMessage) {
  const BadSchema& bad = GetParam();
  fs::path dir =
      fs::temp_directory_path() / ("protogen-" + std::to_string(getpid()) + "-" + bad.name);
  fs::create_directories(dir);
  std::ofstream(dir / "bad.proto") << "syntax = \"proto3\";\npackage bad;\n" << bad.body << "\n";
  std::string cmd =
      "cd '" + dir.string() +
      "' && '" TAMBA_PROTOC "' --descriptor_set_out=bad.desc --include_imports " +
      "bad.proto && '" TAMBA_PYTHON "' '" PROTOGEN
      "' --descriptor-set bad.desc --proto bad.proto " +
      "--namespace bad --header bad.hpp --source bad.cpp --header-include bad.hpp 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  fs::remove_all(dir);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find(bad.message), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Protogen, GeneratorRefuses, testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
