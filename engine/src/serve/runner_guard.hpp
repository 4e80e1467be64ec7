#pragma once
// The runner guard process: it learns the engine's process groups from its standard input and
// kills them all once that input ends, which is how it notices that the engine is gone.
#include <cstdint>
#include <set>
#include <string_view>

namespace pellakin::serve {

// One line without its line feed: "+ ids..." adds, "= ids..." replaces the set; anything else
// changes nothing.
void apply_guard_line(std::set<int32_t>& groups, std::string_view line);

// Ignores the stop signals, reads lines from `fd` to the end of input (or a read error, or a
// line that is not UTF-8), then kills every group in the set in ascending order.
void run_runner_guard(int fd);

}  // namespace pellakin::serve
