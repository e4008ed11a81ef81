// The ui_*_default operations: the default value of each record the user
// interface builds and sends back, so it starts from the library's layout.
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/records/api_records.hpp"

namespace tamba::ffi {
namespace {

namespace ops = bridge::ops;

// The table names the record, so a mismatch does not compile.
template <class Op, class T = typename Op::result>
bridge::BodyRegistration<Op> default_of() {
  return bridge::BodyRegistration<Op>([] { return T{}; });
}

const auto harness = default_of<ops::ui_harness_default>();
const auto harness_mode = default_of<ops::ui_harness_mode_default>();
const auto harness_models = default_of<ops::ui_harness_models_default>();
const auto launch_command = default_of<ops::ui_launch_command_default>();
const auto launch_env = default_of<ops::ui_launch_env_default>();
const auto launch_permission = default_of<ops::ui_launch_permission_default>();

}  // namespace
}  // namespace tamba::ffi
