#pragma once
// Fixed rules that class an action as harmless input, as hard to undo (the owner must say yes),
// or as not allowed at all, with the reasons in words the owner and the agent read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/tool_args.hpp"

namespace pellakin::computer {

enum class ActionClass { read = 0, input = 1, dangerous = 2 };
const char* action_class_name(ActionClass c);

struct RiskContext {
  std::string app_in_front;  // empty when unknown
  std::string window_title;  // under the point for pointer actions, else the front window's
  std::optional<std::string> target_app;
};

struct RiskVerdict {
  std::vector<std::string> reasons;
  std::optional<std::string> refusal;
  ActionClass klass = ActionClass::input;
};

inline constexpr std::string_view kSecureFieldRefusal =
    "secure field: Pellakin never types into password, code or card fields. Ask the user to type it";
inline constexpr std::string_view kOwnAppInFrontRefusal = "Pellakin is in front: computer_open the target app first, then retry";
inline constexpr std::string_view kOwnWindowOffLimits =
    "Pellakin's own window is off limits to the agent (it could press its own approval buttons). Bring another app "
    "to the front first with computer_open";

bool is_pointer_action(const ComputerAction& action);
bool is_element_action(const ComputerAction& action);
// Pointer actions and a click with the real mouse.
bool is_real_mouse_action(const ComputerAction& action);

std::optional<std::string> action_target_app(const ComputerAction& action, const RiskContext& context);
RiskVerdict judge_computer_risk(const ComputerAction& action, const RiskContext& context,
                                const std::optional<SnapshotNode>& element, const std::optional<SnapshotNode>& focused);

}  // namespace pellakin::computer
