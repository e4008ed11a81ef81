// The same stream cut into writes in different ways gives the same grid,
// styles, cursor, modes and title.
#include <gtest/gtest.h>

#include "termkit/dump.hpp"
#include "termkit/streams.hpp"

namespace tamba::termkit {
namespace {

using testing::full_dump;
using testing::make_term;

// The piece size must be above zero, or the loop would not move on. The last piece may be shorter,
// as substr stops at the end of the stream.
std::string fed(std::string_view stream, std::size_t piece, uint16_t cols = 40,
                uint16_t rows = 10) {
  auto t = make_term(cols, rows, 200);
  for (std::size_t i = 0; i < stream.size(); i += piece) t->write(stream.substr(i, piece));
  return full_dump(*t);
}

TEST(TermkitChunks, AgentStreamWholeOrInPieces) {
  std::string s = testing::agent_stream(3000);
  std::string whole = fed(s, s.size());
  EXPECT_EQ(fed(s, 4096), whole);
  EXPECT_EQ(fed(s, 1), whole);
  // Seven-byte pieces start at shifting places within sequences and characters, unlike a single
  // large write.
  EXPECT_EQ(fed(s, 7), whole);
}

TEST(TermkitChunks, EdgeScriptSplitAtEveryByte) {
  std::string s = testing::edge_script();
  std::string whole = fed(s, s.size(), 20, 6);
  // Both parts have at least one byte. The assertion stops at the first cut that differs, so one
  // fault does not print a dump for every later cut.
  for (std::size_t cut = 1; cut < s.size(); ++cut) {
    auto t = make_term(20, 6, 200);
    t->write(std::string_view(s).substr(0, cut));
    t->write(std::string_view(s).substr(cut));
    ASSERT_EQ(full_dump(*t), whole) << "cut at " << cut;
  }
  EXPECT_EQ(fed(s, 1, 20, 6), whole);
}

}  // namespace
}  // namespace tamba::termkit
