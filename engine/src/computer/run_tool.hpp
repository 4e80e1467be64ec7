#pragma once
// A system tool (the screenshot tools, the app opener) run by computer use's child runner.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/computer/child_runner.hpp"

namespace pellakin::computer {

class RealComputer;

// Succeeds only when the tool exited with 0; records the step timing under `label`.
Result<ToolOutput> run_tool(RealComputer& computer, std::string_view label, const std::string& program,
                            std::vector<std::string> args, std::chrono::milliseconds timeout);

}  // namespace pellakin::computer
