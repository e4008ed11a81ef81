// The start-up operations, callable without the bridge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-ffi/bridge/ports.hpp"
#include "tamba-ffi/records/api_records.hpp"

namespace tamba::ffi {

struct CoreInitArgs {
  std::string dir;
  std::string device_name;
  bool kind_flag = false;
  std::vector<std::uint8_t> identity;
  std::string mode;
  std::string os_version;
  std::string app_version;
  bool test_device = false;
  std::vector<std::uint8_t> convo_key;
  std::string convo_dir;
};

// QUORLET_TEST_DEVICE set, not empty and not exactly "0".
bool test_device_from_env();

Result<UiCoreInfo> core_init(CoreInitArgs args);
Result<UiCoreInfo> core_init_via_tambad(std::string dir, std::string bin_dir);
// "core_init first" without a stored configuration.
Result<void> core_events(bridge::StreamSink sink);
// "zh" or "en": the language now in force for the whole process.
std::string set_language(const std::string& value);

}  // namespace tamba::ffi
