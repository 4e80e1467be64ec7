#pragma once
// A forgiving split of a command line into simple commands of words, for checks that only need
// to see program words (never fails).
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::approvals {

std::vector<std::vector<std::string>> split_command_segments(std::string_view command);

}  // namespace pellakin::approvals
