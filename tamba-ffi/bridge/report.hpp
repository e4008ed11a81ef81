// Failure texts of the bridge: the general error's report layout, the
// text of an aborted call, and the failure hook that adds backtraces.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::ffi::bridge {

// The environment variable that turns backtrace capture on ("0" is off).
inline constexpr const char kBacktraceVariable[] = "QUORLET_BACKTRACE";

// The general error as one text: its message; then, when it has causes, a
// blank line, "Caused by:" and the causes (numbered from 0 when there are
// two or more); then, when one was captured, a blank line,
// "Stack backtrace:" and the backtrace. No trailing line break.
std::string report(const tamba::Error& error);

// A broken invariant inside an operation body. It carries a backtrace of
// the place it was raised once the failure hook is installed and capture
// is turned on.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message);
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  std::string backtrace_;
};

[[noreturn]] void panic(const std::string& message);

// Installs the failure hook (idempotent).
void install_failure_hook() noexcept;

// The current stack as text when the hook is installed and the
// environment turns capture on; empty otherwise.
std::string capture_backtrace();

// The text of an aborted call for the exception being handled: its
// message (a placeholder when it has none) and any backtrace it carries.
// Must be called inside a catch block.
std::string current_failure_text();

// The level from which the bridge logs its own diagnostics (aborted calls).
void set_diagnostic_level(core::log::Level level) noexcept;
core::log::Level diagnostic_level() noexcept;

inline constexpr const char kNoFailureText[] = "unexpected failure without a message";

}  // namespace tamba::ffi::bridge
