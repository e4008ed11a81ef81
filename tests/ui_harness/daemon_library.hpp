// The built library loaded as the user interface loads it, beside one data
// home with a stand-in daemon for the whole process. The home is made before
// the library loads and removed once the tests are done; the library and
// its threads stay loaded until the process ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ipc/daemon_standin.hpp"
#include "ui_harness/ui.hpp"

namespace tamba::ui {

inline testing::DaemonHome*& daemon_home_slot() {
  static testing::DaemonHome* h = nullptr;
  return h;
}

// The process's data home, made on first use with the daemon's `script`.
inline testing::DaemonHome& daemon_home(const std::string& script) {
  if (!daemon_home_slot()) daemon_home_slot() = new testing::DaemonHome(script);
  return *daemon_home_slot();
}

class RemoveDaemonHome : public ::testing::Environment {
 public:
  void TearDown() override {
    delete daemon_home_slot();
    daemon_home_slot() = nullptr;
  }
};
inline const auto* const kRemoveDaemonHome =
    ::testing::AddGlobalTestEnvironment(new RemoveDaemonHome);

inline const Library& daemon_library(const std::string& script) {
  daemon_home(script);  // the data home is set before the library loads
  return loaded_library(library_path());
}

}  // namespace tamba::ui
