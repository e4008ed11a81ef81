// A deterministic stream shaped like a coding agent's terminal output:
// coloured log lines, wide characters and emoji, cursor motion and erases,
// and full-screen sessions on the alternate screen that redraw a boxed
// layout while their conversation scrolls. Kept within what every terminal
// under test takes (short parameter lists, whole sequences).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamba::bench {

std::string agent_stream(std::size_t bytes, std::uint16_t rows = 40, std::uint16_t cols = 120);

}  // namespace tamba::bench
