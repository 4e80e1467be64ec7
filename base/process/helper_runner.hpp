#pragma once
// Short-lived helper programs (curl, the keychain tool, password-manager tools): input written
// to standard input, output captured up to a cap, a hard time limit and a stop flag, and the
// whole process group ended afterwards. Secrets for a helper go on standard input (for curl:
// in a configuration read with `--config -`), never in its arguments.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::process {

class Command;

struct ChildRun {
  std::optional<std::string> input;  // absent: standard input is the null device
  std::string program;               // already resolved
  std::vector<std::string> args;
  std::string path;                  // the child's PATH
  std::shared_ptr<std::atomic<bool>> stop;  // set: the run ends as if timed out
  std::chrono::nanoseconds limit{std::chrono::seconds(30)};
  // Last changes to the command before it starts (variables a caller keeps from this helper).
  std::function<void(Command&)> prepare;
  // Set: standard output past this many bytes ends the run at once (the group is killed) and
  // marks it over_cap; a program's own size limit may not hold for every reply it reads.
  std::optional<std::size_t> output_cap;
};

struct ChildOutput {
  std::string out;  // at most output_cap bytes; the rest is drained and dropped
  std::string err;
  bool success = false;  // exit status 0
  bool over_cap = false;  // ended for passing ChildRun::output_cap
};

inline constexpr std::size_t output_cap = 4 * 1024 * 1024;
inline constexpr std::string_view helper_start_error = "Could not start the helper";
inline constexpr std::string_view helper_timeout_error = "The helper timed out";

// Blocks the calling thread (the blocking pool, the bot thread, helper threads).
Result<ChildOutput> run_child_with_input(const ChildRun& run);

}  // namespace pellakin::process
