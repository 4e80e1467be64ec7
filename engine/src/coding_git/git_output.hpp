#pragma once
// A git of the engine's run and its answer read: the output within a limit, its text, the short
// explanation of a failure, and the branch HEAD names.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

// git_command (hooks off) with `args`, run with the 20 s limit (or a tighter one of the caller).
rt::Task<Result<process::CommandOutput>> git_output(std::string folder, std::vector<std::string> leading,
                                                    std::vector<std::string> args,
                                                    std::chrono::milliseconds limit = git_query_limit);

// The whole standard output (not trimmed) when git succeeded; nothing when it could not start,
// failed or ran past the long limit.
rt::Task<std::optional<std::string>> git_output_text(std::string folder, std::vector<std::string> leading,
                                                     std::vector<std::string> args);

// git_output's standard output when git exits 0; else the runner's error text, or the error
// detail of the failed run.
rt::Task<Result<std::string>> run_git_capture(std::string folder, std::vector<std::string> leading,
                                              std::vector<std::string> args);

// The short explanation of a failed run: the last 8 non-blank lines of standard error (of
// standard output when standard error is blank), redacted. May be empty.
std::string git_output_lines(const process::CommandOutput& output);

// A decimal integer with an optional sign, white space around it ignored; nothing otherwise.
std::optional<int64_t> git_integer(std::string_view text);

// The lines of a text (without "\n" or "\r\n") that are not empty or white space only.
std::vector<std::string> non_blank_lines(std::string_view text);

// The current branch, or nothing on a detached HEAD or a failure.
rt::Task<std::optional<std::string>> git_symbolic_ref(std::string folder, std::vector<std::string> leading);

// The time left until `deadline` in whole milliseconds, at most `limit`; zero once it passed.
std::chrono::milliseconds git_time_left(std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds limit = git_long_limit);

// The branch HEAD names in `git_dir` ("main"), read from its file; none when detached or unreadable.
std::optional<std::string> checked_out_branch(const std::string& git_dir);

}  // namespace pellakin::coding_git
