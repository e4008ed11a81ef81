// The bodies that belong to the bridge itself.
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/bridge/report.hpp"

namespace tamba::ffi::bridge {

namespace {

template <class Op>
void install_default(Body<Op> body) {
  if (!detail::body_slot(Op::id)) set_body<Op>(std::move(body));
}

// Start-up utilities: the failure hook, and the bridge's own log level. The
// backtrace variable ("1" unless the environment already decides) was set
// when the library was loaded, before any of its threads existed.
void init_app() {
  install_failure_hook();
  set_diagnostic_level(core::log::Level::info);
}

// Nothing to authorise on this platform.
void lid_authorize() {}

}  // namespace

void install_builtin_bodies() {
  install_default<ops::init_app>(init_app);
  install_default<ops::lid_authorize>(lid_authorize);
}

}  // namespace tamba::ffi::bridge
