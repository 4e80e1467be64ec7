#pragma once
// Running one prepared child to its end under a time limit, both streams collected.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/process/process.hpp"

namespace pellakin::process {

// One finished child. (`out`/`err` rather than stdout/stderr, which are macros in C.)
struct CommandOutput {
  std::string out;             // lossy UTF-8
  std::string err;             // lossy UTF-8
  std::optional<int32_t> code; // absent when a signal ended the child
  bool success() const { return code && *code == 0; }
};

inline constexpr std::string_view timed_out_text = "The command timed out";

// Starts the command with standard input closed and both outputs captured, in a process group
// of its own, and waits for its exit and both streams together. When `limit` passes first the
// whole group gets SIGKILL and the result is "The command timed out"; partial output is
// dropped. A start or wait failure is the system's error text.
boost::asio::awaitable<Result<CommandOutput>> command_output(process::Command command, std::chrono::milliseconds limit);
// The same with `input` written to the child's standard input, which is then closed (for a text
// of any length, where one argument would be bounded). A child that stops reading ends the write
// quietly (SIGPIPE is ignored by the programs that use this).
boost::asio::awaitable<Result<CommandOutput>> command_output(process::Command command, std::chrono::milliseconds limit,
                                                             std::string input);
// The same, `started` told the child's pid (its group's) as soon as it runs: a caller that keeps
// a record of its groups for whoever comes after a crash.
boost::asio::awaitable<Result<CommandOutput>> command_output(process::Command command, std::chrono::milliseconds limit,
                                                             std::string input,
                                                             const std::function<void(pid_t)>& started);

}  // namespace pellakin::process
