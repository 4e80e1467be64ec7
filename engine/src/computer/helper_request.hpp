#pragma once
// One request to the helper program: its launcher run once (twice when the helper says a retry
// is safe), its versioned JSON reply read, and its failures worded for the agent.
#include <atomic>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/computer/computer_backend.hpp"

namespace pellakin::computer {

class RealComputer;

struct HelperError {
  std::string code;
  std::string message;
  std::string delivery;  // read by the input operations
  bool retryable = false;
  bool operator==(const HelperError&) const = default;
};

// A plain text (already the final wording) or the helper's own error.
using HelperFailure = std::variant<std::string, HelperError>;
using HelperReply = std::expected<Json, HelperFailure>;

inline constexpr std::string_view kUnreadableAnswer = "the computer helper gave an unreadable answer";

// `args` starts with the subcommand; `input` goes to standard input, never on the command line.
HelperReply read_helper_reply(RealComputer& computer, std::vector<std::string> args,
                              std::optional<std::string> input, std::shared_ptr<std::atomic<bool>> stop);
Result<Json> helper_call(RealComputer& computer, std::initializer_list<std::string_view> args);
Result<Json> helper_call_args(RealComputer& computer, std::vector<std::string> args, std::optional<std::string> input);

std::string helper_failure_text(RealComputer& computer, const HelperFailure& failure);
std::string helper_error_text(const HelperError& error);

Result<PermissionState> permission_state(RealComputer& computer);

}  // namespace pellakin::computer
