#pragma once
// The five capture permissions: their table, the states reported for them, and the checks and
// argument lists of a reset. The readings themselves come from the platform's back end.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::video::capture {

struct CapturePermissionRow {
  std::string_view key;            // what commands and replies use
  std::string_view reset_service;  // what the reset program takes
  std::string_view store_service;  // the privacy store's identifier
};

const std::array<CapturePermissionRow, 5>& capture_permission_table();
const CapturePermissionRow* find_capture_permission(std::string_view key);

enum class PermissionState { granted, denied, not_asked, relaunch_needed, unknown };
std::string_view permission_state_text(PermissionState state);

// The live reading combined with the store's answer (0 allowed, 1 denied, 2 not asked, anything
// else no verdict); without a store answer the live reading stands.
PermissionState combine_permission_readings(PermissionState live, std::optional<int> store);

bool valid_bundle_identifier(std::string_view id);

struct PermissionReset {
  std::string service;
  std::vector<std::string> arguments;
};
// Every key checked before anything runs: "Unknown permission: {key}" for the first key outside
// the table (or any key when the bundle identifier fails its check).
Result<std::vector<PermissionReset>> plan_permission_resets(const std::vector<std::string>& keys,
                                                            std::string_view bundle_id);
// "Could not reset {service}: {why}", the standard error trimmed and cut to 300 characters.
std::string permission_reset_failure(std::string_view service, std::string_view why);

}  // namespace pellakin::desktop::video::capture
