#pragma once
// The one runner of computer use's child programs (the helper's launcher and the screenshot
// tools): a cleared environment, its own process group, bounded output, and a 5 ms poll for its
// end, a time-out, the user's stop of a mouse action and the stop of all computer use. Giving up
// kills the child's whole group, so no child can hold the engine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::computer {

inline constexpr std::size_t kChildOutputLimit = 1'048'576;
inline constexpr std::size_t kChildErrorLimit = 16'384;
inline constexpr std::string_view kHelperNotInstalled = "computer helper not installed";
inline constexpr std::string_view kTooMuchOutput = "the computer helper printed too much output";
inline constexpr std::string_view kStoppedMouseAction = "stopped by the user before the mouse action finished";
inline constexpr std::string_view kStoppedAction = "stopped by the user before the action finished";
inline constexpr std::string_view kHelperTimedOut = "the computer helper timed out";

struct ToolRun {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> input;  // absent: standard input is the null device
  std::chrono::milliseconds timeout{10'000};
  std::shared_ptr<std::atomic<bool>> stop;  // set by the caller to abandon the run
  const std::atomic<uint64_t>* stop_generation = nullptr;
  uint64_t generation_at_start = 0;
  // Helper runs only.
  std::optional<std::filesystem::path> helper_home;
  std::optional<std::filesystem::path> macos_helper;
};

struct ToolOutput {
  std::string out;  // at most kChildOutputLimit bytes
  std::string err;  // at most kChildErrorLimit bytes
  bool exited = false;  // exited normally, not by a signal
  uint8_t code = 0;     // meaningful when exited
};

// The variables a child gets from the engine's own environment, when set.
const std::vector<std::string>& child_environment_names();

Result<ToolOutput> run_computer_child(const ToolRun& run);

// The failure text of a finished child: its first non-blank standard-error line (one line, at
// most 200 characters), else "{label} (exit {code})" or "{label} (stopped by a signal)".
std::string exit_failure_text(const ToolOutput& output, std::string_view label);

std::string io_error_to_string(const std::error_code& error);

}  // namespace pellakin::computer
