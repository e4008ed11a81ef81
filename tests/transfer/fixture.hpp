// A transfer table whose publications are recorded, an actor that admits
// stream opens on one computer, and a temporary folder; the computer is
// scripted in-process (TransferTest) or the stand-in over a live link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/session/transfer/start.hpp"
#include "tamba-i18n/lang.hpp"
#include "transfer/scripted_computer.hpp"

namespace tamba::testing {

namespace fs = std::filesystem;
using core::transfer::TransferInfo;
using core::transfer::TransferState;

// The running case's name as one folder name: a parameterised case's name
// holds a '/', which would put the folder one level down and leave its
// parent behind when it is removed.
inline std::string case_folder_name() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

class TransferBase : public ::testing::Test {
 protected:
  explicit TransferBase(core::rt::Clock& clock) : computer_{"DEV", clock} {
    i18n::i18n_set_lang(i18n::Lang::en);
    dir_ = fs::temp_directory_path() /
           ("tamba-transfer-" + std::to_string(::getpid()) + "-" + case_folder_name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.clock = &clock;
    env_.table = &table_;
    env_.sink = [this](core::calls::RemoteRequest r) {
      std::lock_guard lk(actor_mu_);
      core::calls::remote_stream_open(&computer_, counters_,
                                      std::get<core::calls::RemoteStreamRequest>(std::move(r)));
    };
  }
  ~TransferBase() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }
  static void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
  }

  // The entry's last publication once it stopped running.
  TransferInfo final_of(std::uint64_t id) {
    std::unique_lock lk(pub_mu_);
    const bool ended = pub_cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const auto& p : published_)
        if (p.id == id && p.state != TransferState::running) return true;
      return false;
    });
    EXPECT_TRUE(ended);
    for (auto it = published_.rbegin(); it != published_.rend(); ++it)
      if (it->id == id) return *it;
    return {};
  }
  std::vector<TransferInfo> published() {
    std::lock_guard lk(pub_mu_);
    return published_;
  }

  core::rt::Runtime runtime_{2};
  std::mutex pub_mu_;
  std::condition_variable pub_cv_;
  std::vector<TransferInfo> published_;
  core::transfer::TransferTable table_{[this](const TransferInfo& t) {
    {
      std::lock_guard lk(pub_mu_);
      published_.push_back(t);
    }
    pub_cv_.notify_all();
  }};
  std::mutex actor_mu_;
  core::calls::RemoteCounters counters_;
  core::calls::RemoteComputer computer_;
  core::transfer::TransferEnv env_;
  fs::path dir_;
};

// Built before the base, which hands the clock on.
struct ManualClockHolder {
  core::rt::ManualClock clock_;
};

class TransferTest : protected ManualClockHolder, public TransferBase {
 protected:
  TransferTest() : TransferBase(clock_) {}
  ~TransferTest() override { script_.reset(); }

  void serve(Script s) { script_.emplace(computer_, std::move(s)); }

  std::optional<ScriptedComputer> script_;
};

}  // namespace tamba::testing
