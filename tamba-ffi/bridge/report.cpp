/*
 * Builds the texts in which the bridge reports errors and aborted calls, adding a stack backtrace
 * when one was captured. Capture needs two switches: the hook flag, set at run time, and the
 * environment setting, fixed at load. A Panic takes its backtrace while it is being constructed,
 * before the stack unwinds, and current_failure_text reads it back in the handler.
 */
#include "tamba-ffi/bridge/report.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace tamba::ffi::bridge {

namespace {

std::atomic<bool> g_hook{false};
std::atomic<core::log::Level> g_level{core::log::Level::warn};

// The backtrace setting, written and read once while the library is being
// loaded: no thread of the library exists yet, and setenv beside another
// thread's getenv is not safe in glibc. The write is init_app's: the
// variable becomes "1" when the environment has not decided ("0" is off).
const bool g_capture_on = [] {
  ::setenv(kBacktraceVariable, "1", /*overwrite=*/0);
  const char* on = std::getenv(kBacktraceVariable);
  return on != nullptr && *on != '\0' && std::strcmp(on, "0") != 0;
}();

void trim_right(std::string& s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
}

// Appends `text` with its later lines indented like its first.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  // The first line gets no indent because the caller has already written its prefix: two lines "a"
  // and "b" with indent 4 become "a", a line break, four spaces and "b".
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (!first) out.append("\n").append(indent, ' ');
    out.append(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    first = false;
  }
}

std::string with_backtrace(std::string text, std::string backtrace) {
  trim_right(backtrace);
  if (!backtrace.empty()) text.append("\n\nStack backtrace:\n").append(backtrace);
  return text;
}

}  // namespace

std::string report(const tamba::Error& error) {
  const auto& chain = error.chain();
  std::string out = chain.empty() ? std::string() : chain.front();
  if (chain.size() == 2) {
    out.append("\n\nCaused by:\n    ");
    append_indented(out, chain[1], 4);
  } else if (chain.size() > 2) {
    out.append("\n\nCaused by:");
    for (std::size_t k = 1; k < chain.size(); ++k) {
      // The prefix "    0: " is seven characters wide after its line break, which is why later
      // lines of a cause are indented by 7. A chain of three texts numbers its two causes 0 and 1.
      char num[32];
      std::snprintf(num, sizeof num, "\n%5zu: ", k - 1);
      out.append(num);
      append_indented(out, chain[k], 7);
    }
  }
  return with_backtrace(std::move(out), error.backtrace());
}

Panic::Panic(const std::string& message)
    : std::runtime_error(message), backtrace_(capture_backtrace()) {}

void panic(const std::string& message) { throw Panic(message); }

void set_diagnostic_level(core::log::Level level) noexcept { g_level.store(level); }
core::log::Level diagnostic_level() noexcept { return g_level.load(); }

void install_failure_hook() noexcept { g_hook.store(true, std::memory_order_release); }

std::string capture_backtrace() {
  if (!g_hook.load(std::memory_order_acquire) || !g_capture_on) return {};
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int k = 0; k < n; ++k) {
    char line[32];
    std::snprintf(line, sizeof line, "%4d: ", k);
    out.append(line);
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are printed then.
    if (names) {
      out.append(names[k]);
    } else {
      std::snprintf(line, sizeof line, "%p", frames[k]);
      out.append(line);
    }
    out.push_back('\n');
  }
  // The names lie in one allocated block, so a single free releases them all, and freeing null
  // does nothing.
  std::free(names);
  trim_right(out);
  return out;
}

std::string current_failure_text() {
  try {
    // Rethrows the exception being handled to learn its type; with none in flight this would end
    // the process. Panic and bad_alloc must be caught before std::exception, their base, or the
    // backtrace and the abort would be lost.
    throw;
  } catch (const Panic& p) {
    std::string text = *p.what() ? p.what() : kNoFailureText;
    return with_backtrace(std::move(text), p.backtrace());
  } catch (const std::bad_alloc&) {
    std::abort();  // out of memory ends the process
  } catch (const std::exception& e) {
    return *e.what() ? std::string(e.what()) : std::string(kNoFailureText);
  } catch (...) {
    return kNoFailureText;
  }
}

}  // namespace tamba::ffi::bridge
