#pragma once
// The process ids of a runner-guard control line.
#include <string_view>
#include <vector>

namespace pellakin::serve {

// The ids written in `text`, in order, duplicates kept: items split at ASCII white space (tab,
// line feed, form feed, carriage return, space; not vertical tab), each a signed 32-bit decimal
// integer with an optional sign; items that are not, and values below 2, are skipped.
std::vector<int> parse_pid_list(std::string_view text);

}  // namespace pellakin::serve
