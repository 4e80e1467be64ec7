#pragma once
// The command line of `claude` when a parallel job runs in a throwaway cloud box: headless,
// streaming, with every permission, told that nobody is there to answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::cloud {

// Eight fixed arguments, then `--model NAME` for a name that is not empty and does not begin
// with "-" (which would read as a flag).
std::vector<std::string> cloud_claude_args(std::optional<std::string_view> model);

}  // namespace pellakin::cloud
