/*
 * Checks the log kept on disk as a current file, core.log, and one older copy, core.log.1, which
 * replaces the previous copy when the current file is rotated. The first tests drive RotatingLog
 * directly in a temporary directory and compare sizes, contents and modes. The later ones start
 * the process-wide log with logfile_init and write through core::log, reading back with
 * read_log_body. As that log is set up once per process, they run in a forked child and expect
 * exit status 0, which means that no assertion failed there.
 */
#include "tamba-ffi/logfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/child.hpp"
#include "log/temp_dir.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::ffi {
namespace {
namespace fs = std::filesystem;

// Reads in binary, so sizes and contents compare byte for byte. A missing file reads as empty
// text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line runs.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Masks off the file type and keeps the permission bits. A file that can't be examined gives 0,
// which never equals the 0600 the tests expect.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LogFile, RotatesOnlyPastTheExactLimit) {
  test::TempDir dir;
  const fs::path current = dir / "core.log";
  RotatingLog log(current);
  const std::string line(1024, 'a');
  // 1024 lines of 1024 bytes fill the file to exactly the limit, 1048576 bytes. Reaching it must
  // not rotate.
  for (int i = 0; i < 1024; ++i) log.write(line);
  EXPECT_EQ(log.bytes_written(), kLogRotateBytes);
  EXPECT_EQ(fs::file_size(current), kLogRotateBytes);
  EXPECT_FALSE(fs::exists(dir / "core.log.1"));

  // One byte more would pass the limit, so the full file moves aside first and this byte starts
  // the new one; the count restarts at 1.
  log.write("b");
  EXPECT_EQ(fs::file_size(dir / "core.log.1"), kLogRotateBytes);
  EXPECT_EQ(slurp(current), "b");
  EXPECT_EQ(log.bytes_written(), 1u);
}

TEST(LogFile, RestartResumesTheCount) {
  test::TempDir dir;
  const fs::path current = dir / "core.log";
  // Leaves room for exactly ten bytes. If the count began at zero on opening, the file could grow
  // to almost twice the limit.
  put(current, std::string(kLogRotateBytes - 10, 'x'));
  {
    // The inner scope destroys this log before the file is opened again, as in a restart.
    RotatingLog log(current);
    EXPECT_EQ(log.bytes_written(), kLogRotateBytes - 10);
    log.write("0123456789");
    EXPECT_FALSE(fs::exists(dir / "core.log.1"));
  }
  RotatingLog again(current);
  EXPECT_EQ(again.bytes_written(), kLogRotateBytes);
  // The reopened log counts the file as full, so a single byte is enough to rotate.
  again.write("z");
  EXPECT_EQ(fs::file_size(dir / "core.log.1"), kLogRotateBytes);
  EXPECT_EQ(slurp(current), "z");
}

TEST(LogFile, OversizedFirstLineKeepsTheOlderCopy) {
  test::TempDir dir;
  const fs::path current = dir / "core.log";
  put(dir / "core.log.1", "older text\n");
  // This line is over the limit by itself. Rotating an empty current file would make no room for
  // it and would replace the older copy with nothing.
  const std::string huge(kLogRotateBytes + 500, 'h');
  RotatingLog log(current);
  log.write(huge);
  // Nothing had been written to the fresh file: no rotation, nothing lost.
  EXPECT_EQ(slurp(dir / "core.log.1"), "older text\n");
  EXPECT_EQ(fs::file_size(current), huge.size());
  // The current file is now past the limit, so even a short line rotates, and this time "older
  // text" is replaced.
  log.write("next\n");
  EXPECT_EQ(fs::file_size(dir / "core.log.1"), huge.size());
  EXPECT_EQ(slurp(current), "next\n");
}

TEST(LogFile, OversizedLineAfterOthersRotatesThenIsWrittenWhole) {
  test::TempDir dir;
  const fs::path current = dir / "core.log";
  RotatingLog log(current);
  log.write("first\n");
  const std::string huge(kLogRotateBytes + 1, 'h');
  // The current file holds six bytes, so it is rotated first. The long line then goes whole into
  // the new file and is not split to fit the limit.
  log.write(huge);
  EXPECT_EQ(slurp(dir / "core.log.1"), "first\n");
  EXPECT_EQ(fs::file_size(current), huge.size());
  // Only one older copy is kept, so this second rotation drops "first".
  log.write("after\n");
  EXPECT_EQ(fs::file_size(dir / "core.log.1"), huge.size());
  EXPECT_EQ(slurp(current), "after\n");
}

TEST(LogFile, FilesAreOwnerOnly) {
  test::TempDir dir;
  const fs::path current = dir / "core.log";
  // With the umask cleared, the 0600 found below has to come from the log itself. The mask belongs
  // to the whole process, so it is put back after the writes.
  const mode_t old = ::umask(0);
  {
    RotatingLog log(current);
    // Fills the file exactly, so the next byte rotates and both files exist with the modes the log
    // gave them.
    log.write(std::string(kLogRotateBytes, 'a'));
    log.write("b");
  }
  ::umask(old);
  EXPECT_EQ(mode_of(current), 0600u);
  EXPECT_EQ(mode_of(dir / "core.log.1"), 0600u);

  // Files an older run left readable by others are narrowed on start.
  ASSERT_EQ(::chmod(current.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "core.log.1").c_str(), 0644), 0);
  // Opening alone must narrow both files, the older copy included; nothing is written here.
  RotatingLog again(current);
  EXPECT_EQ(mode_of(current), 0600u);
  EXPECT_EQ(mode_of(dir / "core.log.1"), 0600u);
}

TEST(LogFile, ReadGivesOlderTextFirst) {
  test::TempDir dir;
  const fs::path current = dir / "core.log";
  EXPECT_EQ(read_log_files(current), "");
  put(current, "new\n");
  EXPECT_EQ(read_log_files(current), "new\n");
  put(dir / "core.log.1", "old\n");
  EXPECT_EQ(read_log_files(current), "old\nnew\n");
  // The byte 0xff never occurs in UTF-8. An older copy that is not valid text is left out whole,
  // and the current file is still returned.
  put(dir / "core.log.1", "bad \xff\n");
  EXPECT_EQ(read_log_files(current), "new\n");
}

TEST(LogFile, ProcessLogBeforeInitIsEmpty) {
  // Runs in a child so that no log set up elsewhere in this process can be present.
  EXPECT_EQ(test::run_in_child([] {
              EXPECT_EQ(read_log_body(), "");
              // A write before init still reports its full length, 7 for "ignored", so the caller
              // does not see a short write.
              EXPECT_EQ(logfile_rotate_write("ignored"), 7u);
            }),
            0);
}

TEST(LogFile, FirstInitWinsAndLogsOnce) {
  // The directories belong to the parent. The child leaves through _exit, which skips destructors,
  // so only the parent's end of the test destroys them.
  test::TempDir first, second;
  EXPECT_EQ(test::run_in_child([&] {
              logfile_init(first.path());
              logfile_init(second.path());
              core::log::info("tamba_core::demo", "after second init", {{"n", 2}});
              core::log::debug("tamba_core::demo", "debug of the core");
              core::log::debug("elsewhere", "filtered out");

              // The second call still creates its logs directory, but the log stays with the
              // first, so no file appears there.
              EXPECT_TRUE(fs::is_directory(second / "logs"));
              EXPECT_FALSE(fs::exists(second / "logs/core.log"));
              const std::string text = slurp(first / "logs/core.log");
              // The start line is written by the init that wins, not once per call.
              EXPECT_EQ(count_of(text, "log started"), 1u);
              EXPECT_NE(text.find(" INFO tamba_ffi::logfile: log started version=\"1.1.27\"\n"),
                        std::string::npos)
                  << text;
              EXPECT_NE(text.find("after second init n=2\n"), std::string::npos);
              EXPECT_NE(text.find("DEBUG tamba_core::demo: debug of the core\n"),
                        std::string::npos);
              EXPECT_EQ(text.find("filtered out"), std::string::npos);
              // Nothing has been rotated, so the body is just the current file.
              EXPECT_EQ(read_log_body(), text);
              EXPECT_EQ(mode_of(first / "logs/core.log"), 0600u);
            }),
            0);
}

TEST(LogFile, ManyThreadsNeverInterleave) {
  test::TempDir dir;
  EXPECT_EQ(test::run_in_child([&] {
              logfile_init(dir.path());
              // 16000 lines of at least 109 bytes each come to more than 1.7 million bytes, well
              // over the limit of 1048576.
              constexpr int kThreads = 8, kEach = 2000;
              std::vector<std::thread> threads;
              for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t] {
                  // The padding length depends on the thread: thread 3 writes 43 letters. A line
                  // mixed from two threads would then not match its own t value.
                  const std::string pad(40 + t, 'p');
                  for (int i = 0; i < kEach; ++i) {
                    core::log::info("tamba_core::t", "line", {{"t", t}, {"i", i}, {"pad", pad}});
                  }
                });
              }
              // Waits for the writers to finish, so the files no longer change while they are
              // read.
              for (auto& th : threads) th.join();
              // The lines pass the limit, so a rotation happened mid-run.
              const std::string text = read_log_body();
              EXPECT_TRUE(fs::exists(dir / "logs/core.log.1"));
              std::istringstream lines(text);
              std::string line;
              std::size_t count = 0;
              while (std::getline(lines, line)) {
                // The start line from logfile_init has no t field and would fail the checks below.
                if (line.find("log started") != std::string::npos) continue;
                ++count;
                const auto t_at = line.find(" t=");
                ASSERT_NE(t_at, std::string::npos) << line;
                // stoi stops at the space after the number, so the rest of the line does no harm.
                const int t = std::stoi(line.substr(t_at + 3));
                const std::string tail = "pad=\"" + std::string(40 + t, 'p') + "\"";
                // A fatal failure only leaves this lambda; run_in_child then sees it and returns a
                // nonzero status to the parent.
                ASSERT_TRUE(line.ends_with(tail)) << line;
              }
              // Only the older copy and the current file remain: at least
              // the current file's lines are all there and whole.
              EXPECT_GT(count, 0u);
            }),
            0);
}

// Follows secrets through the whole path to the disk, once as a Secret and once as plain text
// under a telling key.
TEST(LogFile, SecretFieldsStayOutOfTheFile) {
  test::TempDir dir;
  EXPECT_EQ(test::run_in_child([&] {
              logfile_init(dir.path());
              const std::string code = "771204";
              core::log::info("tamba_core::secure", "pairing code entered",
                              {{"code", core::log::Secret(code)}, {"password", "s3cr3t pw"}});
              const std::string text = read_log_body();
              EXPECT_EQ(text.find("771204"), std::string::npos);
              EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
              // Shows that the line was really written; without this, an empty file would pass the
              // two checks above.
              EXPECT_NE(text.find("code=<redacted> password=<redacted>"), std::string::npos);
            }),
            0);
}

}  // namespace
}  // namespace tamba::ffi
