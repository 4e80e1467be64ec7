#pragma once
// A child started before its input is ready: where its start costs more than making the input
// (a child in walls), the two run side by side.
#include <functional>
#include <string>

#include "base/process/command_output.hpp"

namespace pellakin::process {

using MadeInput = std::function<boost::asio::awaitable<std::string>()>;

// command_output with `make`'s text written to the child's standard input, which is then closed:
// `make` runs while the child starts, and the child reads nothing until the text is there. The
// limit counts from the start, the making included.
boost::asio::awaitable<Result<CommandOutput>> command_output_made_input(process::Command command,
                                                                       std::chrono::milliseconds limit, MadeInput make);

}  // namespace pellakin::process
