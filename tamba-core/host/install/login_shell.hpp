// Asking the user's login shell: a desktop app started from a graphical
// session does not see what the shell start-up files set up.
#pragma once

#include <optional>
#include <string>

namespace tamba::core::install {

struct ShellRun {
  std::string out;  // standard output, ill-formed UTF-8 replaced
  std::string err;  // standard error, likewise
  bool success = false;
};

// Runs `command` in `$SHELL -l -i -c` (in a session of its own) for at most
// `limit_seconds`; nothing when it cannot start or overruns, in which case
// its whole process group is killed.
std::optional<ShellRun> login_shell_run(const std::string& command, unsigned limit_seconds);

// The variable as the login shell sees it, asked once per process and name;
// nothing when empty, unset or unreadable. A name that is not a plain
// identifier is never put into a shell line and answers nothing.
std::optional<std::string> login_shell_env(const std::string& name);

// [A-Za-z_][A-Za-z0-9_]*
bool shell_identifier(std::string_view name);

}  // namespace tamba::core::install
