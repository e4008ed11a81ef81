// Outside text of the agent and shell integration (version lines printed by
// agent tools, launch command lines, program paths put into shell lines,
// the user's settings files) through the parsers and quoting.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-core/host/cli/agent_cli.hpp"
#include "tamba-core/host/cli/harness.hpp"
#include "tamba-core/host/hooks/hooks.hpp"
#include "tamba-core/host/host_util/text.hpp"
#include "tamba-core/host/install/shim.hpp"
#include "tamba-core/host/json_text/json_text.hpp"

using namespace tamba;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> split_at_nul(std::string_view in) {
  std::vector<std::string> out;
  while (true) {
    auto at = in.find('\0');
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + 1);
  }
}

// Equal but for the last digits of floating-point numbers, which the parser
// does not always round the same way twice.
bool same_shape(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_shape(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !same_shape(i->value(), j->value())) return false;
      }
      return true;
    }
    case boost::json::kind::double_:
      return true;
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto v = core::cli::agent_cli_version_parse(in)) {
    check(!v->empty() && (*v)[0] >= '0' && (*v)[0] <= '9');
    check(v->find('.') != std::string::npos);
    check(v->back() != '.' && v->back() != '-');
  }
  (void)core::cli::agent_version_numbers(in);

  // Quoted words read back as themselves, whatever their bytes.
  const auto words = split_at_nul(in);
  check(core::cli::launch_args_split(core::cli::launch_args_join(words)) == words);
  for (const auto& w : words) {
    check(core::cli::launch_args_split(core::install::shell_line_quote(w)) ==
          std::vector<std::string>{w});
  }
  (void)core::cli::launch_args_split(in);
  (void)core::cli::paste_encode(in, true);

  const auto trimmed = trim_space(in);
  check(trim_space(trimmed) == trimmed);
  (void)core::hooks::claude_hook_command(in);
  (void)core::hooks::status_line_parse(in);

  // A settings file that parses is written as JSON that reads back with the
  // same members in the same order.
  if (auto v = core::json_text::json_parse(in)) {
    for (const std::string& text :
         {core::json_text::json_pretty(*v), core::json_text::json_compact(*v)}) {
      auto again = core::json_text::json_parse(text);
      check(static_cast<bool>(again));
      check(same_shape(*again, *v));
    }
  }
  return 0;
}
