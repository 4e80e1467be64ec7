#pragma once
// The checked forms of the optional members a handed-over run carries: the service's task id,
// the task's title and the run's computer-use budget and subagent choice; and the cleaning of
// texts this computer shows the service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::connector {

// A text of 36 characters in the 8-4-4-4-12 hexadecimal form (either case), kept as it came.
std::optional<std::string> uuid_text(const Json& value);
// Control characters become spaces; trimmed, cut to 200 characters, trimmed again; none when
// empty or not a text.
std::optional<std::string> clean_task_title(const Json& value);

// Characters below U+0020 and U+007F to U+009F dropped, white space trimmed at both ends.
std::string one_line_text(std::string_view text);
// The same characters dropped except tab and line feed; not trimmed.
std::string multi_line_text(std::string_view text);

struct ComputerUseLimits {
  uint32_t max_actions = 150;  // 1..500
  uint64_t max_seconds = 1'800;  // 60..7,200
  bool operator==(const ComputerUseLimits&) const = default;
};
// None unless `computer_use` is an object.
std::optional<ComputerUseLimits> computer_use_limits(const Json& value);

struct ComputerUseModel {
  std::string model;
  std::string effort;  // low, medium, high, xhigh or max
  bool operator==(const ComputerUseModel&) const = default;
};
// The computer subagent the run asks for; none for "same" or a malformed model.
std::optional<ComputerUseModel> computer_use_model(const Json& value);

}  // namespace pellakin::connector
