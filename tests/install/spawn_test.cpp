// A child of the spawn path holds its three standard streams and nothing
// else of this process, even what was opened here without close-on-exec.
#include "tamba-core/host/spawn/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "install/sandbox.hpp"

namespace tamba::core::spawn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Descriptor number to what it leads to, from `ls -l /proc/self/fd`.
std::map<int, std::string> fd_targets(const std::string& listing) {
  std::map<int, std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    out[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return out;
}

SpawnRequest request(const char* program, std::vector<std::string> args) {
  SpawnRequest r;
  r.program = program;
  r.args = std::move(args);
  return r;
}

struct Inherited {
  int fd;
  ~Inherited() { ::close(fd); }
};

class SpawnedChild : public test::Sandbox {};

TEST_F(SpawnedChild, HoldsNoDescriptorOfOurs) {
  // Opened as a careless part of the process would, without close-on-exec.
  const fs::path marker = root / "ours";
  write(marker, "");
  const Inherited file{::open(marker.c_str(), O_RDONLY)};
  const Inherited sock{::socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_GE(file.fd, 0);
  ASSERT_GE(sock.fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(sock.fd, &st), 0);
  const std::string sock_name = "socket:[" + std::to_string(st.st_ino) + "]";

  const fs::path listed = root / "listed";
  const std::string list = "/bin/ls -l /proc/self/fd";
  struct Case {
    const char* how;
    std::function<std::string()> listing;
  };
  const std::vector<Case> cases = {
      {"captured",
       [&] {
         auto got = run_captured(request("/bin/ls", {"-l", "/proc/self/fd"}), 10s);
         return got && *got ? (*got)->out : std::string();
       }},
      {"detached",
       [&] {
         const std::string part = listed.string() + ".part";
         EXPECT_TRUE(
             spawn_detached(request("/bin/sh", {"-c", list + " > '" + part + "' && /bin/mv '" +
                                                          part + "' '" + listed.string() + "'"})));
         for (int i = 0; i < 500 && !fs::exists(listed); ++i) std::this_thread::sleep_for(20ms);
         return read(listed);
       }},
  };
  for (const Case& c : cases) {
    const std::string listing = c.listing();
    const auto targets = fd_targets(listing);
    for (int standard : {0, 1, 2}) EXPECT_TRUE(targets.contains(standard)) << c.how << listing;
    for (const auto& [fd, target] : targets) {
      // Beyond the standard streams only the listing's own directory.
      if (fd > 2) {
        EXPECT_TRUE(target.starts_with("/proc/")) << c.how << "\n" << listing;
      }
      EXPECT_NE(target, marker.string()) << c.how;
      EXPECT_NE(target, sock_name) << c.how;
    }
  }
}

// This process's children that have not been reaped yet, exited or not.
int children_of_ours() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so read after the ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

TEST(SpawnDetached, ExitedChildrenAreReaped) {
  ASSERT_EQ(children_of_ours(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spawn_detached(request("/bin/true", {})));
  for (int i = 0; i < 250 && children_of_ours() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(children_of_ours(), 0);
}

}  // namespace
}  // namespace tamba::core::spawn
